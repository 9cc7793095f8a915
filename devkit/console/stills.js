// Still frames on the "screen" channel: each JPEG file comes cut into
// chunks with a 12-byte header (0x50 0x01 0x01 0x00, frame id, chunk index,
// chunk count, all big-endian) followed by up to 16 KiB of the file.
const HEADER = 12;

export class StillAssembler {
  #frame = null; // { id, count, parts, got }

  // The whole JPEG file once the last missing chunk of a frame arrives;
  // null otherwise. A newer frame abandons an unfinished older one.
  push(buffer) {
    const bytes = new Uint8Array(buffer);
    if (bytes.length <= HEADER || bytes[0] !== 0x50 || bytes[1] !== 1 || bytes[2] !== 1 || bytes[3] !== 0) return null;
    const view = new DataView(bytes.buffer, bytes.byteOffset, HEADER);
    const id = view.getUint32(4);
    const index = view.getUint16(8);
    const count = view.getUint16(10);
    if (count < 1 || count > 4096 || index >= count) return null;
    if (this.#frame && id !== this.#frame.id) {
      // Ids count up and wrap: chunks of an older frame are late, not new.
      if ((id - this.#frame.id) >>> 0 > 0x80000000) return null;
      this.#frame = null;
    }
    if (this.#frame && count !== this.#frame.count) return null;
    this.#frame ??= { id, count, parts: new Array(count), got: 0 };
    const frame = this.#frame;
    if (!frame.parts[index]) frame.got++;
    frame.parts[index] = bytes.subarray(HEADER);
    if (frame.got < count) return null;
    this.#frame = null;
    const file = new Uint8Array(frame.parts.reduce((n, p) => n + p.length, 0));
    let at = 0;
    for (const part of frame.parts) {
      file.set(part, at);
      at += part.length;
    }
    return { id, jpeg: file };
  }
}

// The agent's chunking, for tests.
export function chunkStill(id, file, size = 16384) {
  const count = Math.ceil(file.length / size);
  return Array.from({ length: count }, (_, index) => {
    const part = file.subarray(index * size, (index + 1) * size);
    const chunk = new Uint8Array(HEADER + part.length);
    chunk.set([0x50, 1, 1, 0]);
    const view = new DataView(chunk.buffer);
    view.setUint32(4, id);
    view.setUint16(8, index);
    view.setUint16(10, count);
    chunk.set(part, HEADER);
    return chunk.buffer;
  });
}
