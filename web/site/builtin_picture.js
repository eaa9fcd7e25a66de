// The renderer's built-in picture (a sunset over hills and striped fields), drawn the same way
// from whole numbers, so that the page and `quorvel-render` without an input start from the
// same pixels (the page's tests check it pixel for pixel). RGBA, opaque.
//
// Every product and quotient below stays far under 2^53 for any size the page takes, so plain
// JavaScript numbers with Math.trunc give the renderer's 64-bit integer results.

const div = (a, b) => Math.trunc(a / b);

export const builtinWidth = 640;
export const builtinHeight = 360;

export function drawBuiltinPicture(w, h) {
  const rgba = new Uint8ClampedArray(w * h * 4);
  const sunX = div(w * 7, 10);
  const sunY = div(h * 2, 5);
  const sunR = div(h, 7) + 1;
  const rim = sunR + div(sunR, 3);
  const horizon = div(h * 64, 100) + 1;
  const period1 = div(w, 3) + 1;
  const period2 = div(w, 2) + 1;
  const stripeRows = div(h, 40) + 1;
  for (let y = 0; y < h; ++y) {
    // Sky: deep blue at the top to orange at the horizon (at 64 % of the height).
    const t = y < horizon ? div(y * 256, horizon) : 256;
    for (let x = 0; x < w; ++x) {
      let r = 20 + div(235 * t, 256);
      let g = 30 + div(130 * t, 256);
      let b = 110 - div(40 * t, 256);
      // Sun with a soft rim.
      const dx = x - sunX;
      const dy = y - sunY;
      const d2 = dx * dx + dy * dy;
      if (d2 <= sunR * sunR) {
        r = 255;
        g = 225;
        b = 130;
      } else if (d2 <= rim * rim) {
        r = div(r + 255, 2);
        g = div(g + 200, 2);
        b = div(b + 120, 2);
      }
      // Two rows of hills: triangle waves, the nearer one darker.
      const phase1 = (x * 2 + div(w, 5)) % period1;
      const tri1 = phase1 < div(period1, 2) ? phase1 : period1 - phase1;
      const hill1 = div(h * 58, 100) - div(tri1 * h, period1 * 3);
      const phase2 = (x + div(w, 3)) % period2;
      const tri2 = phase2 < div(period2, 2) ? phase2 : period2 - phase2;
      const hill2 = div(h * 76, 100) - div(tri2 * h, period2 * 4);
      if (y >= hill2) {
        // Field rows: stripes that show how far pixels travel.
        const stripe = div(y - hill2, stripeRows) % 2 === 0;
        r = stripe ? 40 : 60;
        g = stripe ? 120 : 150;
        b = stripe ? 45 : 60;
      } else if (y >= hill1) {
        r = 50 + div((y - hill1) * 30, h + 1);
        g = 90 + div(x * 40, w + 1);
        b = 110;
      }
      const p = (y * w + x) * 4;
      rgba[p] = r;
      rgba[p + 1] = g;
      rgba[p + 2] = b;
      rgba[p + 3] = 255;
    }
  }
  return rgba;
}
