// Reading what a test needs from a PNG: its size and its text chunks.

import { inflateSync } from "node:zlib";

export function pngFacts(bytes) {
  const data = Buffer.from(bytes);
  const signature = [0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a];
  if (data.length < 33 || signature.some((byte, i) => data[i] !== byte))
    throw new Error("not a PNG");
  const facts = { width: data.readUInt32BE(16), height: data.readUInt32BE(20), texts: {} };
  for (let at = 8; at + 8 <= data.length;) {
    const length = data.readUInt32BE(at);
    const type = data.toString("latin1", at + 4, at + 8);
    const body = data.subarray(at + 8, at + 8 + length);
    if (type === "tEXt") {
      const zero = body.indexOf(0);
      facts.texts[body.toString("latin1", 0, zero)] = body.toString("latin1", zero + 1);
    } else if (type === "iTXt") {
      const zero = body.indexOf(0);
      const key = body.toString("latin1", 0, zero);
      const compressed = body[zero + 1] === 1;
      let rest = body.subarray(zero + 3);
      rest = rest.subarray(rest.indexOf(0) + 1);
      rest = rest.subarray(rest.indexOf(0) + 1);
      facts.texts[key] = (compressed ? inflateSync(rest) : rest).toString("utf8");
    } else if (type === "zTXt") {
      const zero = body.indexOf(0);
      facts.texts[body.toString("latin1", 0, zero)] = inflateSync(body.subarray(zero + 2)).toString("latin1");
    }
    at += 12 + length;
  }
  return facts;
}

export function check(condition, message) {
  if (!condition) {
    console.error(message);
    process.exit(1);
  }
}

// The pixels of an 8-bit RGB or RGBA PNG without interlacing (what a browser's screenshot is):
// { width, height, at(x, y) -> [r, g, b] }.
export function pngPixels(bytes) {
  const data = Buffer.from(bytes);
  const facts = pngFacts(data);
  const depth = data[24];
  const colour = data[25];
  const channels = colour === 6 ? 4 : colour === 2 ? 3 : 0;
  if (depth !== 8 || channels === 0 || data[28] !== 0)
    throw new Error(`a PNG this reader does not take: depth ${depth}, colour ${colour}`);
  const parts = [];
  for (let at = 8; at + 8 <= data.length;) {
    const length = data.readUInt32BE(at);
    if (data.toString("latin1", at + 4, at + 8) === "IDAT")
      parts.push(data.subarray(at + 8, at + 8 + length));
    at += 12 + length;
  }
  const raw = inflateSync(Buffer.concat(parts));
  const stride = facts.width * channels;
  const pixels = Buffer.alloc(stride * facts.height);
  for (let y = 0; y < facts.height; ++y) {
    const filter = raw[y * (stride + 1)];
    const line = raw.subarray(y * (stride + 1) + 1, (y + 1) * (stride + 1));
    for (let x = 0; x < stride; ++x) {
      const left = x >= channels ? pixels[y * stride + x - channels] : 0;
      const up = y > 0 ? pixels[(y - 1) * stride + x] : 0;
      const upLeft = y > 0 && x >= channels ? pixels[(y - 1) * stride + x - channels] : 0;
      let predicted = 0;
      if (filter === 1) predicted = left;
      else if (filter === 2) predicted = up;
      else if (filter === 3) predicted = (left + up) >> 1;
      else if (filter === 4) {
        const p = left + up - upLeft;
        const [pa, pb, pc] = [Math.abs(p - left), Math.abs(p - up), Math.abs(p - upLeft)];
        predicted = pa <= pb && pa <= pc ? left : pb <= pc ? up : upLeft;
      }
      pixels[y * stride + x] = (line[x] + predicted) & 0xff;
    }
  }
  return { width: facts.width, height: facts.height, at: (x, y) => [...pixels.subarray(y * stride + x * channels, y * stride + x * channels + 3)] };
}
