// The page's worker: it owns the engine's WebAssembly instance, builds fields and composes
// frames, so that a build of a large field never holds up the page's controls.
//
// Messages in:
//   {type: "picture", id, which?: "b", width, height,
//    pixels?: ArrayBuffer | bitmap?: ImageBitmap | videoFrame?: VideoFrame}
//       the input picture (RGBA rows without padding) for the frames that follow; "b": the
//       picture a transition shows behind it, of the same size;
//   {type: "frame", id, block: Uint8Array(63), frame, transition}
//       compose effect frame `frame` with that settings block, or with `transition` > 0 frame
//       `frame` of a transition of that many frames;
//   {type: "recycle", buffer}
//       a frame's buffer back, drawn: the next frames are copied into it;
//   {type: "bench", blocks: [Uint8Array(63)], frames}
//       time the field build of each block, then `frames` compositions with the last one, each
//       beside a plain copy of the frame (the floor).
// Messages out: {type: "ready", maxPixels, maxSide}, {type: "frame", id, frame, width, height,
// pixels: ArrayBuffer, built, buildMs, composeMs}, {type: "error", id, message}.

let engine = null;
let picture = { width: 0, height: 0 };
const spare = []; // frame buffers the page has drawn and handed back

function bytes(ptr, length) {
  // The memory may have grown since the last call: take a fresh view every time.
  return new Uint8Array(engine.memory.buffer, ptr, length);
}

async function load() {
  const response = await fetch(new URL("quorvel-engine.wasm", import.meta.url));
  if (!response.ok) throw new Error(`the engine (quorvel-engine.wasm) could not be loaded: ${response.status}`);
  // Instantiated from its bytes: a server that sends .wasm with another type works too.
  const { instance } = await WebAssembly.instantiate(await response.arrayBuffer(), {});
  engine = instance.exports;
  engine._initialize();
  if (!engine.qv_init()) throw new Error("not enough memory for the engine's tables");
  postMessage({
    type: "ready", maxPixels: engine.qv_max_pixels(), maxSide: engine.qv_max_side(),
    transitions: typeof engine.qv_compose_transition === "function",
  });
}

// The picture's bytes as a Uint8Array, so that copying them into the module is a byte copy.
function pixelsOf(message) {
  if (message.pixels) return new Uint8Array(message.pixels);
  // A decoded picture or video frame: its pixels as they are, read through a 2D canvas.
  const canvas = new OffscreenCanvas(message.width, message.height);
  const context = canvas.getContext("2d", { willReadFrequently: true });
  context.drawImage(message.bitmap, 0, 0, message.width, message.height);
  message.bitmap.close();
  const data = context.getImageData(0, 0, message.width, message.height).data;
  return new Uint8Array(data.buffer, data.byteOffset, data.length);
}

// Copies the message's picture into the module's memory at `ptr`. A clip's frame comes as a
// VideoFrame and is converted straight into that memory; a picture is read through a canvas.
async function copyPicture(message, ptr) {
  const size = message.width * message.height * 4;
  const frame = message.videoFrame;
  if (frame) {
    try {
      const rect = frame.visibleRect;
      if (rect.width === message.width && rect.height === message.height) {
        await frame.copyTo(bytes(ptr, size), { format: "RGBA", colorSpace: "srgb" });
        return;
      }
    } catch {
      // A browser without the conversion: through a canvas below.
    }
    message.bitmap = frame;
  }
  bytes(ptr, size).set(pixelsOf(message));
}

async function setPicture(message) {
  const { width, height } = message;
  try {
    if (message.which === "b") {
      // The second picture of a transition: always the first one's size (the page fits it).
      if (width !== picture.width || height !== picture.height) throw new Error("the second picture's size differs");
      await copyPicture(message, engine.qv_image_b());
      return;
    }
    if (!engine.qv_set_size(width, height)) {
      picture = { width: 0, height: 0 };
      throw new Error(`not enough memory for a picture of ${width} × ${height}`);
    }
    await copyPicture(message, engine.qv_image());
    picture = { width, height };
  } finally {
    message.videoFrame?.close();
  }
}

function composeFrame(message) {
  const start = performance.now();
  if (picture.width === 0) throw new Error("no picture");
  bytes(engine.qv_settings(), 63).set(message.block);
  const t0 = performance.now();
  const built = engine.qv_build();
  const t1 = performance.now();
  if (built < 0) throw new Error(`not enough memory for the field of a ${picture.width} × ${picture.height} picture`);
  if (message.transition > 0) engine.qv_compose_transition(message.frame, message.transition);
  else engine.qv_compose(message.frame);
  const t2 = performance.now();
  // Into a buffer the page has handed back: a fresh 8 MB buffer for every 1080p frame costs
  // more in page faults than the composition itself.
  const size = picture.width * picture.height * 4;
  let out = spare.pop();
  while (out && out.byteLength !== size) out = spare.pop();
  if (!out) out = new ArrayBuffer(size);
  new Uint8Array(out).set(bytes(engine.qv_output(), size));
  postMessage(
    {
      type: "frame", id: message.id, frame: message.frame, width: picture.width, height: picture.height,
      pixels: out, built: built === 1, buildMs: t1 - t0, composeMs: t2 - t1,
      workerMs: performance.now() - start,
    },
    [out],
  );
}

function bench(message) {
  const times = { build: [], compose: [], copy: [] };
  for (const block of message.blocks) {
    bytes(engine.qv_settings(), 63).set(block);
    const t = performance.now();
    engine.qv_build();
    times.build.push(performance.now() - t);
  }
  for (let i = 0; i < message.frames; ++i) {
    let t = performance.now();
    engine.qv_copy_frame();
    times.copy.push(performance.now() - t);
    t = performance.now();
    engine.qv_compose(i);
    times.compose.push(performance.now() - t);
  }
  postMessage({ type: "bench", id: message.id, times });
}

const ready = load().catch((error) => postMessage({ type: "error", id: -1, message: String(error.message || error) }));

async function handle(message) {
  try {
    if (!engine) throw new Error("the engine is not loaded");
    if (message.type === "picture") await setPicture(message);
    else if (message.type === "frame") composeFrame(message);
    else if (message.type === "bench") bench(message);
  } catch (error) {
    postMessage({ type: "error", id: message.id, message: String(error.message || error) });
  }
}

// Messages are handled one after the other, in the order they came: a frame waits for the
// picture sent before it, also when copying that picture is asynchronous.
let queue = ready;
onmessage = (event) => {
  const message = event.data;
  if (message.type === "recycle") {
    if (spare.length < 2) spare.push(message.buffer);
    return;
  }
  queue = queue.then(() => handle(message));
};
