// Decodes the bridge's packets with WebCodecs and draws each frame as it
// comes. A message holds whole packets as the encoder sends them: 4-byte
// length, type (1 configuration, 2 frame), 8-byte frame id, keyframe flag,
// payload; all big-endian. Frame payloads are 4-byte length-prefixed NAL
// units, which is what a decoder given an avcC description takes.
"use strict";

const canvas = document.getElementById("picture");
const context = canvas.getContext("2d");
const stateLine = document.getElementById("state");

// Read by the tests through the DevTools protocol, and handy in a console.
const preview = {
  decoded: 0,
  errors: 0,
  lastError: "",
  received: 0,
  bytes: 0,
  ended: false,
  figures: null,
};
window.zorvanePreview = preview;

let decoder = null;
let configuration = "";  // the avcC of the decoder's configuration, as hex
let waitingForKey = true;
const recentFrames = [];  // draw times of the last second
const recentBytes = [];   // [time, bytes] of the last second
let skippedBefore = null;  // the encoder's dropped_raw when this page began to watch

function show(id, text) {
  document.getElementById(id).textContent = text;
}

// kind: "" (waiting), "live", "bad" or "ended".
function setState(text, kind) {
  stateLine.textContent = text;
  stateLine.className = kind || "";
}

function hex(bytes) {
  return Array.from(bytes, (byte) => byte.toString(16).padStart(2, "0")).join("");
}

function avcDescription(sps, pps) {
  const record = new Uint8Array(11 + sps.length + pps.length);
  record.set([1, sps[1], sps[2], sps[3], 0xff, 0xe1, sps.length >> 8, sps.length & 0xff]);
  record.set(sps, 8);
  const at = 8 + sps.length;
  record.set([1, pps.length >> 8, pps.length & 0xff], at);
  record.set(pps, at + 3);
  return record;
}

function newDecoder() {
  if (decoder && decoder.state !== "closed") decoder.close();
  decoder = new VideoDecoder({
    output: drawFrame,
    error: (error) => {
      preview.errors += 1;
      preview.lastError = String(error && error.message ? error.message : error);
      setState("decoder error: " + preview.lastError, "bad");
      // Start again with a fresh decoder at the next keyframe.
      configuration = "";
      waitingForKey = true;
      decoder = null;
    },
  });
}

function configure(payload) {
  const view = new DataView(payload.buffer, payload.byteOffset, payload.byteLength);
  if (payload.byteLength < 8) return false;
  const width = view.getUint16(0);
  const height = view.getUint16(2);
  const spsLength = view.getUint16(4);
  const ppsLength = view.getUint16(6);
  if (8 + spsLength + ppsLength !== payload.byteLength || spsLength < 4 || ppsLength < 1) return false;
  const sps = payload.subarray(8, 8 + spsLength);
  const pps = payload.subarray(8 + spsLength);
  const description = avcDescription(sps, pps);
  const key = hex(description);
  if (decoder && key === configuration) return true;
  if (!decoder) newDecoder();
  decoder.configure({
    codec: "avc1." + hex(sps.subarray(1, 4)),
    codedWidth: width,
    codedHeight: height,
    description,
    optimizeForLatency: true,
  });
  configuration = key;
  canvas.width = width;
  canvas.height = height;
  show("size", width + " × " + height);
  return true;
}

function drawFrame(frame) {
  if (canvas.width !== frame.displayWidth || canvas.height !== frame.displayHeight) {
    canvas.width = frame.displayWidth;
    canvas.height = frame.displayHeight;
  }
  context.drawImage(frame, 0, 0, canvas.width, canvas.height);
  frame.close();
  preview.decoded += 1;
  recentFrames.push(performance.now());
}

function handlePackets(buffer) {
  const bytes = new Uint8Array(buffer);
  const view = new DataView(buffer);
  let offset = 0;
  while (offset + 14 <= bytes.length) {
    const length = view.getUint32(offset);
    const type = bytes[offset + 4];
    const keyframe = bytes[offset + 13] === 1;
    const end = offset + 4 + length;
    if (length < 10 || end > bytes.length) break;
    const payload = bytes.subarray(offset + 14, end);
    offset = end;
    if (type === 1) {
      if (!configure(payload)) setState("a configuration packet that does not parse", "bad");
      continue;
    }
    if (type !== 2) continue;
    preview.received += 1;
    if (!decoder || decoder.state !== "configured") continue;
    if (waitingForKey && !keyframe) continue;
    waitingForKey = false;
    decoder.decode(new EncodedVideoChunk({
      type: keyframe ? "key" : "delta",
      timestamp: Math.round(performance.now() * 1000),
      data: payload,
    }));
  }
}

function number(value, digits) {
  return typeof value === "number" && isFinite(value) ? value.toFixed(digits) : "–";
}

function size(width, height) {
  return width > 0 && height > 0 ? width + " × " + height : "–";
}

// A path of a take's status, for a person: the encoder sends a path as it
// is when it begins with "/", and any other as percent-encoded bytes (which
// is how a name that is not UTF-8 travels in JSON). Bytes that are not UTF-8,
// and control characters, are shown as \xNN.
function shownPath(text) {
  let bytes;
  if (text.startsWith("/")) {
    bytes = new TextEncoder().encode(text);
  } else {
    const decoded = [];
    for (let at = 0; at < text.length; ++at) {
      const escape = text.substring(at + 1, at + 3);
      if (text[at] === "%" && /^[0-9A-Fa-f]{2}$/.test(escape)) {
        decoded.push(parseInt(escape, 16));
        at += 2;
      } else {
        decoded.push(...new TextEncoder().encode(text[at]));
      }
    }
    bytes = Uint8Array.from(decoded);
  }
  const strict = new TextDecoder("utf-8", { fatal: true });
  let shown = "";
  for (let at = 0; at < bytes.length;) {
    const lead = bytes[at];
    const length = lead < 0x80 ? 1 : lead >= 0xc2 && lead <= 0xdf ? 2 : lead >= 0xe0 && lead <= 0xef ? 3
                 : lead >= 0xf0 && lead <= 0xf4 ? 4 : 0;
    let character = null;
    if (length && at + length <= bytes.length && lead >= 0x20 && lead !== 0x7f) {
      try {
        character = strict.decode(bytes.subarray(at, at + length));
      } catch (error) {
        character = null;
      }
    }
    if (character === null) {
      shown += "\\x" + lead.toString(16).padStart(2, "0");
      at += 1;
    } else {
      shown += character;
      at += length;
    }
  }
  return shown;
}
preview.shownPath = shownPath;

function showTake(take) {
  const state = document.getElementById("take_state");
  state.textContent = take && take.state ? take.state : "none";
  state.className = take && take.state ? take.state : "";
  take = take || {};
  // A final status is the take's last word: it stays true after the stream ends.
  document.getElementById("take").classList.toggle("final", take.state === "saved" || take.state === "failed");
  show("take_id", take.id || "–");
  show("take_path_label", take.state === "saved" ? "saved at" : "destination");
  show("take_path", take.path ? shownPath(take.path) : "–");
  document.getElementById("take_preserved_line").hidden = !take.preserved_path;
  show("take_preserved", take.preserved_path ? shownPath(take.preserved_path) : "–");
  show("take_duration", number(take.duration, 1));
  show("take_frames", number(take.frames, 0));
  let rate = number(take.recent_fps, 1);
  if (typeof take.target_fps === "number") rate += " of " + take.target_fps;
  show("take_fps", rate);
  show("take_size", size(take.width, take.height));
  show("take_dropped", number(take.dropped, 0));
  const error = document.getElementById("take_error");
  error.hidden = !take.error;
  error.textContent = take.error || "";
  // A saved take's note says where it went; only a failure's is a fault.
  error.className = take.state === "failed" ? "bad" : "";
}

function showFigures(figures) {
  preview.figures = figures;
  const stats = figures.stats || {};
  const bridge = figures.bridge || {};
  show("encode_ms", number(stats.encode_ms, 1));
  show("ack_rtt_ms", number(stats.ack_rtt_ms, 1));
  show("encoded_frames", number(stats.encoded_frames, 0));
  // The encoder counts from its start, frames nobody needed among them (no
  // client yet, no take): what it skipped counts from the first line this
  // page saw with a client, which the viewer already was.
  if (skippedBefore === null && stats.clients >= 1 && typeof stats.dropped_raw === "number") {
    skippedBefore = stats.dropped_raw;
  }
  show("dropped_raw", skippedBefore === null ? "–" : number(stats.dropped_raw - skippedBefore, 0));
  show("resyncs", number(bridge.resyncs, 0));
  if (!preview.ended) {
    show("clients", number(stats.clients, 0));
    show("sessions", number(bridge.sessions, 0));
  }
  // The encoder's own figure when the events are read; else the size of
  // the stream's configuration packet.
  if (stats.preview_width > 0) show("size", size(stats.preview_width, stats.preview_height));
  showTake(figures.take);
}

// What no longer is once the stream has ended says so, rather than show
// its last value as if it still held.
const endings = {
  "server closed": "the encoder closed the stream",
  "interrupted": "the viewer was stopped",
  "frame limit": "the viewer's --frames were reached",
  "time limit": "the viewer's --seconds were reached",
};

function showEnded(reason) {
  if (preview.ended) return;
  preview.ended = true;
  document.body.classList.add("ended");
  setState("ended" + (reason ? " · " + (endings[reason] || reason) : ""), "ended");
  for (const id of ["fps", "bitrate", "clients", "sessions"]) {
    show(id, "ended");
    // "ended fps" says nothing: the unit goes too.
    for (const unit of document.getElementById(id).closest("dd").querySelectorAll(".unit")) unit.hidden = true;
  }
}

// Rates over the last second, redrawn a few times a second.
setInterval(() => {
  const now = performance.now();
  while (recentFrames.length && recentFrames[0] < now - 1000) recentFrames.shift();
  while (recentBytes.length && recentBytes[0][0] < now - 1000) recentBytes.shift();
  const bytes = recentBytes.reduce((sum, entry) => sum + entry[1], 0);
  if (!preview.ended) {
    show("fps", number(recentFrames.length, 0));
    show("bitrate", number((bytes * 8) / 1000, 0));
  }
  show("decoded", String(preview.decoded));
  show("errors", String(preview.errors));
}, 250);

function connect() {
  if (typeof VideoDecoder === "undefined") {
    setState("this browser has no WebCodecs VideoDecoder (it needs a secure context such as 127.0.0.1)", "bad");
    return;
  }
  // The bridge lets in only requests that carry the key of the page's own
  // address.
  const key = new URLSearchParams(location.search).get("key") || "";
  const socket = new WebSocket("ws://" + location.host + "/stream?key=" + encodeURIComponent(key));
  socket.binaryType = "arraybuffer";
  socket.onopen = () => setState("connected, waiting for a keyframe");
  socket.onmessage = (message) => {
    if (typeof message.data === "string") {
      let data;
      try {
        data = JSON.parse(message.data);
      } catch (error) {
        return;
      }
      if (data.type === "figures") showFigures(data);
      if (data.type === "ended") showEnded(data.reason);
      return;
    }
    preview.bytes += message.data.byteLength;
    recentBytes.push([performance.now(), message.data.byteLength]);
    handlePackets(message.data);
    if (preview.decoded > 0 && preview.errors === 0 && !preview.ended) setState("live", "live");
  };
  socket.onclose = () => showEnded("the viewer closed the connection");
}

connect();
