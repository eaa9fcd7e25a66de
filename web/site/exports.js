// What the page hands out for a view: the settings block, the renderer's command line, the
// ffmpeg command with the frei0r module, and the link.
import { blockFromValues, colourFields, fields, numberFields } from "./settings.js";

// A word for a POSIX shell: as it is when it is safe, else in single quotes.
export function shellWord(text) {
  return /^[A-Za-z0-9_@%+=:,./-]+$/.test(text) ? text : `'${text.replace(/'/g, `'\\''`)}'`;
}

export function settingsBlock(values) {
  return blockFromValues(values);
}

// quorvel-render with every setting that differs from its default; a picture renders the
// renderer's default 90 frames at 25 fps, a clip all its frames at its own rate.
export function rendererCommand(values, inputName) {
  const words = ["quorvel-render"];
  if (inputName) words.push(shellWord(inputName));
  words.push("-o", "quorvel.mp4");
  for (const f of fields) {
    if (!Object.is(values[f.key], f.defaultValue)) words.push(`--${f.option}`, String(values[f.key]));
  }
  return words.join(" ");
}

// The frei0r module's value for a setting: the window's value over the module's factor, the
// least power of ten that holds the window's range (column 320 is 0.032), which the module
// multiplies back and rounds onto the window's steps.
function frei0rNumber(field, value) {
  const largest = Math.max(-field.min, field.max);
  let factor = 1;
  while (factor < largest) factor *= 10;
  return String(value / factor);
}

// ffmpeg's frei0r filter with the module: the parameters in the module's order (colour, the
// nine numbers, frame rate / 1000, start frame 0, time in milliseconds). A picture is looped
// into the renderer's 90 frames at its rate.
export function ffmpegCommand(values, inputName, isPicture, fps) {
  const colour = colourFields.map((f) => String(values[f.key] / 255)).join("/");
  const numbers = numberFields.map((f) => frei0rNumber(f, values[f.key]));
  const filter = `frei0r=quorvel:${[colour, ...numbers, String(fps / 1000), "0", "y"].join("|")}`;
  const input = shellWord(inputName || "picture.png");
  const source = isPicture ? `-loop 1 -framerate ${fps} -i ${input} -frames:v 90` : `-i ${input}`;
  return `FREI0R_PATH=build/native/frei0r-1 ffmpeg ${source} -vf ${shellWord(filter)} quorvel.mp4`;
}
