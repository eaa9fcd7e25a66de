// The playground page: sources, controls, playback, the address and the exports. The engine
// runs in worker.js; this thread only decodes pictures, draws the frames it gets back and keeps
// the controls live.
import { builtinHeight, builtinWidth, drawBuiltinPicture } from "./builtin_picture.js";
import { ffmpegCommand, rendererCommand, settingsBlock } from "./exports.js";
import * as S from "./settings.js";

// A picture plays as the renderer renders one by default: 90 frames at 25 fps.
const pictureFps = 25;
const pictureFrames = 90;

const $ = (id) => document.getElementById(id);
const canvas = $("output");
const context = canvas.getContext("2d");
const video = $("clip");
const worker = new Worker(new URL("worker.js", import.meta.url), { type: "module" });

const state = S.parseAddress(location.search);
// What the frames come from: kind "picture" or "clip", its size, rate and length, and the name
// the exported commands use for it.
let source = { kind: "none", name: "", width: 0, height: 0, fps: pictureFps, frames: pictureFrames };
let limits = null;
let playing = false;
let shownFrame = -1;

// ---- Messages -------------------------------------------------------------------------------

function showError(text) {
  $("messages").textContent = text;
}

function clearError() {
  $("messages").textContent = "";
}

function showStatus(text) {
  $("status").textContent = text;
}

// ---- Frames from the worker: one in flight, the latest request waiting -----------------------

let nextId = 1;
let inFlight = null;
let pending = null;
let wantedId = 0;
let lastTimes = null; // of the last frame drawn: from the request to the frame on the canvas

// Asks for effect frame `frame`; `picture`, if given, is a new input picture sent before it
// (`which`: "a", the picture the effect breaks apart, or "b", the one a transition shows behind
// it). A request that is still waiting is replaced; the pictures it carried go with the new one
// unless a newer picture of the same kind replaces them.
function requestFrame(frame, picture = null) {
  document.body.dataset.ready = "0";
  const pictures = pending ? pending.pictures : [];
  if (picture) {
    const which = picture.which ?? "a";
    for (const old of pictures.filter((p) => (p.which ?? "a") === which)) (old.bitmap ?? old.videoFrame)?.close();
    pictures.splice(0, pictures.length, ...pictures.filter((p) => (p.which ?? "a") !== which), picture);
  }
  pending = { id: nextId++, frame, pictures, asked: performance.now() };
  wantedId = pending.id;
  pump();
}

function pump() {
  if (inFlight || !pending || !limits) return;
  inFlight = pending;
  pending = null;
  for (const picture of inFlight.pictures) {
    const transfer = [picture.bitmap ?? picture.videoFrame ?? picture.pixels].filter(Boolean);
    worker.postMessage({ ...picture, type: "picture", id: inFlight.id }, transfer);
  }
  worker.postMessage({
    type: "frame", id: inFlight.id, frame: inFlight.frame, block: S.blockFromValues(state.values),
    transition: second ? transitionLength() : 0,
  });
}

worker.onmessage = (event) => {
  const m = event.data;
  if (m.type === "ready") {
    limits = m;
    $("transition").hidden = !m.transitions;
    pump();
    if (m.transitions && state.to) openSecondAddress(state.to);
    return;
  }
  if (m.type === "bench") {
    benchDone?.(m.times);
    return;
  }
  if (m.type === "error") {
    showError(m.message);
    if (inFlight && m.id === inFlight.id) inFlight = null;
    if (m.id === -1) showError(`The engine could not start: ${m.message}`);
    pump();
    return;
  }
  if (m.type === "frame") {
    if (canvas.width !== m.width || canvas.height !== m.height) {
      canvas.width = m.width;
      canvas.height = m.height;
    }
    const received = performance.now();
    context.putImageData(new ImageData(new Uint8ClampedArray(m.pixels), m.width, m.height), 0, 0);
    if (inFlight && m.id === inFlight.id) {
      const now = performance.now();
      lastTimes = {
        frame: m.frame, drawMs: now - inFlight.asked, putMs: now - received, workerMs: m.workerMs,
        buildMs: m.buildMs, composeMs: m.composeMs, built: m.built,
      };
    }
    // The canvas has its copy: the buffer goes back to the worker for a later frame.
    worker.postMessage({ type: "recycle", buffer: m.pixels }, [m.pixels]);
    shownFrame = m.frame;
    showFrameNumber(m.frame);
    showStatus(
      (m.built ? `Field built in ${m.buildMs.toFixed(1)} ms; ` : "") +
        `frame ${m.frame} composed in ${m.composeMs.toFixed(1)} ms (${m.width} × ${m.height})`,
    );
    if (inFlight && m.id === inFlight.id) inFlight = null;
    // Drawn means the view's own frame: not while a clip is still seeking the frame to show.
    if (m.id === wantedId && !pending && !seeking) document.body.dataset.ready = "1";
    pump();
  }
};

// ---- Sources --------------------------------------------------------------------------------

function tooLarge(width, height) {
  const maxPixels = limits ? limits.maxPixels : 4096 * 4096;
  const maxSide = limits ? limits.maxSide : 16384;
  if (width <= maxSide && height <= maxSide && width * height <= maxPixels) return null;
  const megapixels = (maxPixels / 1e6).toFixed(1);
  return (
    `is ${width} × ${height} pixels, too large for this page: it takes at most ${megapixels} megapixels ` +
    `(4096 × 4096) and ${maxSide} pixels a side, since the effect keeps 24 bytes for every pixel. ` +
    `Scale it down first, or render it with quorvel-render.`
  );
}

// The frames the slider and playback run over: the source's, or the transition's.
function frameCount() {
  return second ? transitionLength() : source.frames;
}

function setFrameRange() {
  $("frame").max = String(Math.max(0, frameCount() - 1));
  if (state.frame > frameCount() - 1) $("frame").max = String(state.frame);
}

function setSource(next) {
  stopPlayback();
  source = next;
  if (second && source.kind !== "picture") leaveTransition("Transitions here take two pictures; the clip plays on its own.");
  $("frame").max = String(Math.max(0, source.frames - 1));
  $("rate").textContent = `${Number(source.fps.toFixed(3))} fps`;
  if (state.frame > source.frames - 1) $("frame").max = String(state.frame);
  updateExports();
}

function openBuiltin() {
  clearError();
  state.image = null;
  video.removeAttribute("src");
  setSource({ kind: "picture", name: "", width: builtinWidth, height: builtinHeight, fps: pictureFps, frames: pictureFrames });
  const pixels = drawBuiltinPicture(builtinWidth, builtinHeight);
  requestFrame(state.frame, { width: builtinWidth, height: builtinHeight, pixels: pixels.buffer });
  resendSecond();
  updateAddress();
}

function waitForImage(url) {
  return new Promise((resolve, reject) => {
    const image = new Image();
    image.onload = () => resolve(image);
    image.onerror = () => reject(new Error("undecodable"));
    image.src = url;
  });
}

// A picture or a clip, from a dropped or picked file or from the address. `address` is the URL
// to keep in the address (null for a local file, which a link cannot carry).
async function openBlob(blob, name, address) {
  const type = blob.type || "";
  if (type.startsWith("video/") || (type === "" && /\.(mp4|m4v|mov|webm|mkv|ogv)$/i.test(name)))
    return openClip(blob, name, address);
  if (!type.startsWith("image/") && type !== "") {
    showError(`“${name}” is not a picture or a clip (its type is ${type}). Try a PNG, JPEG or WebP picture, or an MP4 or WebM clip.`);
    return;
  }
  const url = URL.createObjectURL(blob);
  try {
    let image = null;
    try {
      image = await waitForImage(url);
    } catch {
      showError(`“${name}” could not be read as a picture: it is not a picture or a clip, or it is damaged.`);
      return;
    }
    const large = tooLarge(image.naturalWidth, image.naturalHeight);
    if (large) {
      showError(`The picture “${name}” ${large}`);
      return;
    }
    // The file's own pixels: no colour management, no premultiplied alpha.
    const bitmap = await createImageBitmap(blob, { colorSpaceConversion: "none", premultiplyAlpha: "none" });
    clearError();
    state.image = address;
    video.removeAttribute("src");
    setSource({ kind: "picture", name, width: bitmap.width, height: bitmap.height, fps: pictureFps, frames: pictureFrames });
    requestFrame(state.frame, { width: bitmap.width, height: bitmap.height, bitmap });
    resendSecond();
    updateAddress();
  } finally {
    URL.revokeObjectURL(url);
  }
}

function once(target, names) {
  return new Promise((resolve) => {
    const handlers = names.map((name) => {
      const handler = (event) => {
        names.forEach((n, i) => target.removeEventListener(n, handlers[i]));
        resolve(event);
      };
      target.addEventListener(name, handler);
      return handler;
    });
  });
}

function nextVideoFrame() {
  return new Promise((resolve) => video.requestVideoFrameCallback((now, meta) => resolve(meta)));
}

// The clip's frame rate, from the times of the frames it presents while playing; snapped to the
// usual rates when it lies within 0.5 % of one.
async function measureRate() {
  video.currentTime = 0;
  const times = [];
  const collect = nextVideoFrame();
  video.play().catch(() => {});
  // A clip that presents no frame within two seconds plays at the pictures' rate.
  let meta = await Promise.race([collect, new Promise((resolve) => setTimeout(() => resolve(null), 2000))]);
  if (meta === null) {
    video.pause();
    return pictureFps;
  }
  times.push(meta.mediaTime);
  for (let i = 0; i < 6 && !video.ended; ++i) {
    meta = await nextVideoFrame();
    times.push(meta.mediaTime);
  }
  video.pause();
  // The steps between frames presented one after the other; timestamps in whole milliseconds
  // make them uneven (33 and 34 ms at 30 fps), so their mean is taken, skipped frames left out.
  const steps = [];
  for (let i = 1; i < times.length; ++i) if (times[i] > times[i - 1]) steps.push(times[i] - times[i - 1]);
  if (steps.length === 0) return pictureFps;
  const shortest = Math.min(...steps);
  const regular = steps.filter((d) => d < shortest * 1.5);
  const fps = regular.length / regular.reduce((a, b) => a + b, 0);
  // A few frames' timestamps in milliseconds cannot tell 30 from 30000/1001 (0.1 % apart): the
  // whole rates come first, and the NTSC rates only where no whole rate is within 1 %.
  const usual = [12.5, 15, 24, 25, 30, 50, 60, 24000 / 1001, 30000 / 1001, 60000 / 1001];
  return usual.find((rate) => Math.abs(fps - rate) / rate < 0.01) ?? fps;
}

async function openClip(blob, name, address) {
  const url = URL.createObjectURL(blob);
  video.src = url;
  const event = await once(video, ["loadedmetadata", "error"]);
  if (event.type === "error" || video.videoWidth === 0) {
    const code = video.error ? video.error.code : 0;
    const why =
      code === 4 || code === 3 || video.videoWidth === 0
        ? "this browser cannot decode its video (its codec or container is not supported here; VP9, AV1 and H.264 in MP4 or WebM play)"
        : "it could not be read";
    showError(`The clip “${name}” cannot be shown: ${why}.`);
    video.removeAttribute("src");
    return;
  }
  const large = tooLarge(video.videoWidth, video.videoHeight);
  if (large) {
    showError(`The clip “${name}” ${large}`);
    video.removeAttribute("src");
    return;
  }
  clearError();
  const fps = await measureRate();
  state.image = address;
  setSource({
    kind: "clip", name, width: video.videoWidth, height: video.videoHeight, fps,
    frames: Math.max(1, Math.round(video.duration * fps)),
  });
  await showClipFrame(Math.min(state.frame, source.frames - 1));
  updateAddress();
}

// One frame of a paused clip. A seek alone leaves the frame unpainted (headless Chromium then
// draws the first frame and presents nothing), so the clip plays muted until it presents a frame,
// and pauses there. Playing may present a later frame than the one sought; the seek then starts
// that many frames earlier, a few times at most, and the frame shown is the one presented.
let seeking = null;
let seekTarget = null;

async function presentFrameNear(time) {
  video.currentTime = Math.min(Math.max(0, time), Math.max(0, video.duration - 0.001));
  await once(video, ["seeked"]);
  const presented = new Promise((resolve) =>
    video.requestVideoFrameCallback((now, meta) => {
      const bitmap = new VideoFrame(video);
      video.pause();
      resolve({ index: Math.min(source.frames - 1, Math.round(meta.mediaTime * source.fps)), bitmap });
    }),
  );
  // Not awaited: the pause at the presented frame may come first, and then play() rejects.
  video.play().catch(() => {});
  return presented;
}

async function showClipFrame(frame) {
  document.body.dataset.ready = "0";
  seekTarget = frame;
  if (seeking) return seeking;
  seeking = (async () => {
    try {
      while (seekTarget !== null) {
        const target = seekTarget;
        seekTarget = null;
        let shift = 0;
        let got = await presentFrameNear((target + 0.25) / source.fps);
        for (let tries = 0; tries < 3 && got.index !== target && seekTarget === null; ++tries) {
          shift += got.index - target;
          got.bitmap.close();
          got = await presentFrameNear((target - shift + 0.25) / source.fps);
        }
        if (seekTarget === null) {
          state.frame = got.index;
          requestFrame(got.index, { width: source.width, height: source.height, videoFrame: got.bitmap });
          updateAddress();
        } else {
          got.bitmap.close();
        }
      }
    } finally {
      seeking = null;
    }
  })();
  return seeking;
}

async function openAddress(url) {
  try {
    const response = await fetch(url);
    if (!response.ok) throw new Error(`${response.status} ${response.statusText}`);
    const blob = await response.blob();
    const name = decodeURIComponent(new URL(url, location.href).pathname.split("/").pop() || url);
    await openBlob(blob, name, url);
  } catch (error) {
    showError(`The picture at ${url} could not be loaded (${error.message}); the built-in picture is shown instead.`);
    const message = $("messages").textContent;
    openBuiltin();
    showError(message);
  }
}

// ---- Transition: picture A breaks apart onto picture B ------------------------------------

// The second picture: its file (kept to fit it again to a new first picture), name and address.
let second = null;

function transitionLength() {
  return state.length;
}

async function secondBitmap(blob) {
  // B fills A's frame: as it is when the sizes agree, else scaled to A's size.
  const options = { colorSpaceConversion: "none", premultiplyAlpha: "none" };
  const probe = await createImageBitmap(blob, options);
  if (probe.width === source.width && probe.height === source.height) return { bitmap: probe, scaled: false };
  const size = `${probe.width} × ${probe.height}`;
  probe.close();
  const bitmap = await createImageBitmap(blob, { ...options, resizeWidth: source.width, resizeHeight: source.height, resizeQuality: "high" });
  return { bitmap, scaled: size };
}

async function openSecond(blob, name, address) {
  const type = blob.type || "";
  if (!type.startsWith("image/")) {
    showError(
      type.startsWith("video/")
        ? `“${name}” is a clip: transitions here take a second picture.`
        : `“${name}” is not a picture (its type is ${type || "unknown"}).`,
    );
    return;
  }
  if (source.kind !== "picture") {
    showError("Transitions here take two pictures: open a picture first, then the second one.");
    return;
  }
  let fitted = null;
  try {
    fitted = await secondBitmap(blob);
  } catch {
    showError(`“${name}” could not be read as a picture.`);
    return;
  }
  clearError();
  second = { blob, name, address };
  state.to = address;
  if (fitted.scaled) showStatus(`The second picture (${fitted.scaled}) is scaled to the first one's ${source.width} × ${source.height}.`);
  $("leave-transition").hidden = false;
  $("mode").textContent = `Transition onto “${name}”`;
  stopPlayback();
  setFrameRange();
  requestFrame(Math.min(state.frame, frameCount() - 1), { which: "b", width: source.width, height: source.height, bitmap: fitted.bitmap });
  updateAddress();
}

// After a new first picture: the second one again, fitted to it.
async function resendSecond() {
  if (!second) return;
  const { bitmap } = await secondBitmap(second.blob);
  requestFrame(state.frame, { which: "b", width: source.width, height: source.height, bitmap });
}

function leaveTransition(message = "") {
  second = null;
  state.to = null;
  $("leave-transition").hidden = true;
  $("mode").textContent = "";
  setFrameRange();
  if (message) showStatus(message);
  if (source.kind === "picture") requestFrame(Math.min(state.frame, frameCount() - 1));
  updateAddress();
}

async function openSecondAddress(url) {
  try {
    const response = await fetch(url);
    if (!response.ok) throw new Error(`${response.status} ${response.statusText}`);
    const name = decodeURIComponent(new URL(url, location.href).pathname.split("/").pop() || url);
    // The first picture comes first: B is fitted to it.
    while (source.kind === "none") await new Promise((resolve) => setTimeout(resolve, 20));
    await openSecond(await response.blob(), name, url);
  } catch (error) {
    showError(`The second picture at ${url} could not be loaded (${error.message}).`);
  }
}

// ---- Playback -------------------------------------------------------------------------------

let playStart = 0;
let playFrom = 0;

function showFrameNumber(frame) {
  $("frame").value = String(frame);
  $("frame-text").textContent = String(frame);
}

function pictureTick(now) {
  if (!playing || source.kind !== "picture") return;
  const frame = (playFrom + Math.floor(((now - playStart) / 1000) * source.fps)) % frameCount();
  if (frame !== state.frame || !inFlight) {
    state.frame = frame;
    if (!inFlight && !pending) requestFrame(frame);
  }
  requestAnimationFrame(pictureTick);
}

function clipTick(now, meta) {
  if (!playing || source.kind !== "clip") return;
  const frame = Math.min(source.frames - 1, Math.round(meta.mediaTime * source.fps));
  // Frames the worker cannot take in time are skipped, so the clip keeps its rate.
  if (!inFlight && !pending) {
    state.frame = frame;
    requestFrame(frame, { width: source.width, height: source.height, videoFrame: new VideoFrame(video) });
  }
  video.requestVideoFrameCallback(clipTick);
}

function startPlayback() {
  if (source.kind === "none") return;
  playing = true;
  $("play").textContent = "Pause";
  $("play").setAttribute("aria-pressed", "true");
  document.body.dataset.playing = "1";
  if (source.kind === "picture") {
    playStart = performance.now();
    playFrom = state.frame;
    requestAnimationFrame(pictureTick);
  } else {
    video.currentTime = (state.frame + 0.25) / source.fps;
    video.requestVideoFrameCallback(clipTick);
    video.play();
  }
}

function stopPlayback() {
  if (!playing) return;
  playing = false;
  $("play").textContent = "Play";
  $("play").setAttribute("aria-pressed", "false");
  document.body.dataset.playing = "0";
  if (source.kind === "clip") video.pause();
  if (shownFrame >= 0) state.frame = shownFrame;
  if (source.kind === "picture") requestFrame(state.frame);
  else showClipFrame(state.frame);
  updateAddress();
}

// ---- Controls -------------------------------------------------------------------------------

// The window's rule for an edited value: clamped to its range, on its steps.
function windowValue(field, value) {
  const clamped = Math.min(field.max, Math.max(field.min, value));
  const scale = 10 ** field.decimals;
  return Math.round(clamped * scale) / scale;
}

// One fieldset for each of the window's groups, one labelled slider and number field for each
// field, and a colour picker for the three colour bytes.
function buildControls() {
  const box = $("fields");
  const sets = S.groups.map((g) => {
    const set = document.createElement("fieldset");
    const legend = document.createElement("legend");
    legend.textContent = g.label;
    set.append(legend);
    box.append(set);
    return set;
  });
  const colourSet = sets[S.colourFields[0].group];
  const picker = document.createElement("input");
  picker.type = "color";
  picker.id = "background";
  const pickerLabel = document.createElement("label");
  pickerLabel.htmlFor = picker.id;
  pickerLabel.textContent = S.colour.label;
  const pickerRow = document.createElement("div");
  pickerRow.className = "colour";
  pickerRow.append(pickerLabel, picker);
  colourSet.append(pickerRow);
  for (const f of S.fields) {
    const row = document.createElement("div");
    row.className = "field";
    const label = document.createElement("label");
    label.htmlFor = `field-${f.key}`;
    label.id = `label-${f.key}`;
    label.textContent = f.unit ? `${f.label} (${f.unit})` : f.label;
    label.title = f.description;
    const slider = document.createElement("input");
    slider.type = "range";
    slider.id = `slider-${f.key}`;
    slider.setAttribute("aria-labelledby", `label-${f.key}`);
    const number = document.createElement("input");
    number.type = "number";
    number.id = `field-${f.key}`;
    number.name = f.key;
    for (const input of [slider, number]) {
      input.min = String(f.min);
      input.max = String(f.max);
      input.step = String(f.step);
    }
    slider.addEventListener("input", () => setValue(f, windowValue(f, Number(slider.value))));
    number.addEventListener("change", () => {
      if (number.value.trim() === "" || Number.isNaN(Number(number.value))) {
        syncControls();
        return;
      }
      setValue(f, windowValue(f, Number(number.value)));
    });
    row.append(label, slider, number);
    sets[f.group].append(row);
  }
  picker.addEventListener("input", () => {
    S.setColourHex(state.values, picker.value.slice(1));
    changed();
  });
  $("defaults").addEventListener("click", () => {
    state.values = S.defaultValues();
    changed();
  });
  // A click on the picture puts the trigger point there.
  canvas.addEventListener("click", (event) => {
    const box = canvas.getBoundingClientRect();
    const x = Math.floor(((event.clientX - box.left) / box.width) * canvas.width);
    const y = Math.floor(((event.clientY - box.top) / box.height) * canvas.height);
    const fx = S.fields.find((f) => f.key === "trigger_x");
    const fy = S.fields.find((f) => f.key === "trigger_y");
    state.values[fx.key] = windowValue(fx, x);
    state.values[fy.key] = windowValue(fy, y);
    changed();
  });
}

function setValue(field, value) {
  state.values[field.key] = value;
  changed();
}

function syncControls() {
  for (const f of S.fields) {
    const v = state.values[f.key];
    $(`slider-${f.key}`).value = String(v);
    const number = $(`field-${f.key}`);
    if (document.activeElement !== number || Number(number.value) !== v) number.value = String(v);
  }
  $("background").value = `#${S.colourHex(state.values)}`;
}

function changed() {
  syncControls();
  updateAddress();
  if (!playing && source.kind !== "none") requestFrame(state.frame);
  else if (playing && source.kind === "picture" && !inFlight) requestFrame(state.frame);
}

// ---- Address and exports --------------------------------------------------------------------

function updateAddress() {
  const query = S.formatAddress(state);
  history.replaceState(null, "", query ? `?${query}` : location.pathname);
  updateExports();
}

let blockUrl = null;
function updateExports() {
  const block = settingsBlock(state.values);
  if (blockUrl) URL.revokeObjectURL(blockUrl);
  blockUrl = URL.createObjectURL(new Blob([block], { type: "application/octet-stream" }));
  const link = $("download");
  link.href = blockUrl;
  const input = source.kind === "none" ? "" : source.name;
  $("render-command").value = rendererCommand(state.values, input);
  $("ffmpeg-command").value = ffmpegCommand(state.values, input || "picture.png", source.kind !== "clip", source.fps);
  $("link").value = location.href;
  $("export-note").textContent = second
    ? `The commands render the effect on the first picture alone. The transition onto a second picture runs in MLT hosts (Kdenlive, Shotcut) through the frei0r mixer quorvel_transition.`
    : "";
  $("link-note").textContent =
    state.image === null && source.name ? `The link cannot carry “${source.name}”: it opens on the built-in picture.` : "";
}

// ---- For the benchmark: times of one frame, and of builds and compositions in the worker -----

let benchDone = null;
window.quorvelBench = {
  // Draws effect frame `frame` of the current picture and settings; resolves with its times.
  show(frame) {
    return new Promise((resolve) => {
      requestFrame(frame);
      const poll = () => (document.body.dataset.ready === "1" ? resolve(lastTimes) : setTimeout(poll, 1));
      poll();
    });
  },
  // Builds the field of each block given (byte arrays) and composes `frames` frames, each beside
  // a plain copy of the frame (the floor); resolves with the worker's times in ms.
  worker(blocks, frames) {
    return new Promise((resolve) => {
      benchDone = resolve;
      worker.postMessage({ type: "bench", blocks: blocks.map((b) => new Uint8Array(b)), frames });
    });
  },
  block: () => [...S.blockFromValues(state.values)],
};

// ---- Wiring ---------------------------------------------------------------------------------

function takeFiles(files) {
  if (!files || files.length === 0) return;
  const file = files[0];
  openBlob(file, file.name, null);
}

function wire() {
  buildControls();
  syncControls();
  $("file").addEventListener("change", () => takeFiles($("file").files));
  $("builtin").addEventListener("click", openBuiltin);
  $("file-to").addEventListener("change", () => {
    const file = $("file-to").files[0];
    if (file) openSecond(file, file.name, null);
  });
  $("leave-transition").addEventListener("click", () => leaveTransition());
  $("length").value = String(state.length);
  $("length").addEventListener("change", () => {
    state.length = S.transitionFrames($("length").value);
    $("length").value = String(state.length);
    setFrameRange();
    if (second) requestFrame(Math.min(state.frame, frameCount() - 1));
    updateAddress();
  });
  $("play").addEventListener("click", () => (playing ? stopPlayback() : startPlayback()));
  $("frame").addEventListener("input", () => {
    stopPlayback();
    state.frame = Number($("frame").value);
    $("frame-text").textContent = String(state.frame);
    if (source.kind === "clip") showClipFrame(state.frame);
    else requestFrame(state.frame);
    updateAddress();
  });
  const drop = $("drop");
  drop.addEventListener("dragover", (event) => {
    event.preventDefault();
    drop.classList.add("over");
  });
  drop.addEventListener("dragleave", () => drop.classList.remove("over"));
  drop.addEventListener("drop", (event) => {
    event.preventDefault();
    drop.classList.remove("over");
    takeFiles(event.dataTransfer.files);
  });
  for (const problem of state.problems) showError(`In the address: ${problem}.`);
}

wire();
if (state.image) openAddress(state.image);
else openBuiltin();
