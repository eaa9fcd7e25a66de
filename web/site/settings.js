// The settings as the page holds them: values by the table's keys, the 63-byte block they make,
// and the address (query) that carries them. Every fact about a field comes from the generated
// table (settings_table.js); nothing here names a field.
import { blockSize, colour, defaultBlock, fields, groups } from "./settings_table.js";

export { blockSize, colour, fields, groups };

// The colour's byte fields, shown together and carried in the address as one rrggbb value
// under the colour's key.
const colourKeys = [colour.red, colour.green, colour.blue];
export const colourFields = colourKeys.map((key) => fields.find((f) => f.key === key));
export const numberFields = fields.filter((f) => !colourKeys.includes(f.key));

export function defaultValues() {
  return Object.fromEntries(fields.map((f) => [f.key, f.defaultValue]));
}

// A value the block's field can hold, from any number: colour bytes 0..255, trigger points
// 32-bit whole numbers, doubles as they are. NaN gives null (not a value).
export function holdable(field, value) {
  if (typeof value !== "number" || Number.isNaN(value)) return null;
  if (field.type === "byte") return Math.min(255, Math.max(0, Math.round(value)));
  if (field.type === "int32") return Math.min(2147483647, Math.max(-2147483648, Math.trunc(value)));
  return value;
}

export function blockFromValues(values) {
  const block = new Uint8Array(defaultBlock);
  const view = new DataView(block.buffer);
  for (const f of fields) {
    const v = values[f.key];
    if (f.type === "byte") view.setUint8(f.offset, v);
    else if (f.type === "int32") view.setInt32(f.offset, v, true);
    else view.setFloat64(f.offset, v, true);
  }
  return block;
}

export function valuesFromBlock(block) {
  const view = new DataView(block.buffer, block.byteOffset, block.byteLength);
  const values = {};
  for (const f of fields) {
    if (f.type === "byte") values[f.key] = view.getUint8(f.offset);
    else if (f.type === "int32") values[f.key] = view.getInt32(f.offset, true);
    else values[f.key] = view.getFloat64(f.offset, true);
  }
  return values;
}

const hex2 = (v) => v.toString(16).padStart(2, "0");

export function colourHex(values) {
  return colourFields.map((f) => hex2(values[f.key])).join("");
}

export function setColourHex(values, hex) {
  if (!/^[0-9a-fA-F]{6}$/.test(hex)) return false;
  colourFields.forEach((f, i) => (values[f.key] = parseInt(hex.slice(2 * i, 2 * i + 2), 16)));
  return true;
}

// A transition's length in frames: 2 to 10000, 25 (one second at 25 fps) when not given.
export const defaultTransitionFrames = 25;
export function transitionFrames(text) {
  const n = Math.round(Number(text));
  return Number.isFinite(n) && n >= 2 ? Math.min(n, 10000) : defaultTransitionFrames;
}

// The state of a view: the pictures, the frame, the transition's length and the settings.
export function parseAddress(search) {
  const query = new URLSearchParams(search);
  const state = {
    image: query.get("image"),
    to: query.get("to"),
    frame: Math.max(0, parseInt(query.get("frame") ?? "0", 10) || 0),
    length: transitionFrames(query.get("length") ?? defaultTransitionFrames),
    values: defaultValues(),
    problems: [],
  };
  for (const f of numberFields) {
    const text = query.get(f.key);
    if (text === null) continue;
    const v = holdable(f, text.trim() === "" ? NaN : Number(text));
    if (v === null) state.problems.push(`${f.key}=${text} is not a number; the default ${f.defaultValue} is used`);
    else state.values[f.key] = v;
  }
  const hex = query.get(colour.key);
  if (hex !== null && !setColourHex(state.values, hex))
    state.problems.push(`${colour.key}=${hex} is not a colour as rrggbb; the default is used`);
  return state;
}

// The query of a view: the pictures, the frame, and every setting that differs from its default
// (the defaults are the editor's own, fixed with the settings block's format).
export function formatAddress(state) {
  const query = new URLSearchParams();
  if (state.image) query.set("image", state.image);
  if (state.to) query.set("to", state.to);
  if (state.frame) query.set("frame", String(state.frame));
  if (state.to && state.length !== defaultTransitionFrames) query.set("length", String(state.length));
  for (const f of numberFields) {
    if (!Object.is(state.values[f.key], f.defaultValue)) query.set(f.key, String(state.values[f.key]));
  }
  if (colourFields.some((f) => state.values[f.key] !== f.defaultValue)) query.set(colour.key, colourHex(state.values));
  return query.toString();
}
