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
