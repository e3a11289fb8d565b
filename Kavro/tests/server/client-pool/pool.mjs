// Two kavro-servers behind the job pool of a published ComfyUI client library: every job of a
// batch finishes with its images, and both servers take jobs.
//
//   node pool.mjs URL1 URL2 CHECKPOINT SIDE [TOKEN]

import { CallWrapper, ComfyApi, ComfyPool, EQueueMode, PromptBuilder } from "@saintno/comfyui-sdk";

const [urlA, urlB, checkpoint, side, token] = process.argv.slice(2);
// The library reconnects after 10 s without a WebSocket message; on a busy two-core machine a
// quiet spell can be longer than that, so only the hang guard below decides by time.
const options = { wsTimeout: 10 * 60 * 1000, ...(token ? { credentials: { type: "bearer_token", token } } : {}) };
const graph = {
  "4": { class_type: "CheckpointLoaderSimple", inputs: { ckpt_name: checkpoint } },
  "5": { class_type: "EmptyLatentImage", inputs: { width: Number(side), height: Number(side), batch_size: 1 } },
  "6": { class_type: "CLIPTextEncode", inputs: { text: "a lighthouse", clip: ["4", 1] } },
  "7": { class_type: "CLIPTextEncode", inputs: { text: "", clip: ["4", 1] } },
  "3": { class_type: "KSampler", inputs: { seed: 5, steps: 3, cfg: 7, sampler_name: "euler_ancestral", scheduler: "karras",
                                           denoise: 1, model: ["4", 0], positive: ["6", 0], negative: ["7", 0],
                                           latent_image: ["5", 0] } },
  "8": { class_type: "VAEDecode", inputs: { samples: ["3", 0], vae: ["4", 2] } },
  "9": { class_type: "SaveImage", inputs: { filename_prefix: "pool", images: ["8", 0] } },
};

const fail = (message) => {
  console.error(message);
  process.exit(1);
};
// Only against a hang.
setTimeout(() => fail("the pool did not finish"), 10 * 60 * 1000).unref();

const apis = [new ComfyApi(urlA, undefined, options), new ComfyApi(urlB, undefined, options)];
// The library's wrapper listens for a job's messages only once it has read the reply to its
// /prompt; a job the drawing backend finishes before then leaves it waiting for a status message
// that may never come. So each job also watches for its saved images from the start.
const saved = new Map();
const waiting = new Map();
for (const api of apis) {
  api.on("executed", (event) => {
    if (event.detail?.node !== "9") return;
    saved.set(event.detail.prompt_id, event.detail.output);
    waiting.get(event.detail.prompt_id)?.(event.detail.output);
  });
}
const pool = new ComfyPool(apis, EQueueMode.PICK_ZERO);
const used = new Set();
const job = (seed) => async (api) => {
  const workflow = new PromptBuilder(graph, ["seed"], ["images"]).setInputNode("seed", "3.inputs.seed")
    .setOutputNode("images", "9").input("seed", seed);
  const result = await new Promise((resolve, reject) => {
    const done = (output) => resolve({ images: output });
    new CallWrapper(api, workflow)
      .onPending((id) => (saved.has(id) ? done(saved.get(id)) : waiting.set(id, done)))
      .onFinished((data) => resolve(data))
      .onFailed((error) => reject(error))
      .run();
  });
  used.add(api.apiHost);
  const images = result.images?.images ?? [];
  if (images.length !== 1)
    throw new Error(`job ${seed} gave ${images.length} images`);
  const response = await fetch(api.getPathImage(images[0]), { headers: token ? { Authorization: `Bearer ${token}` } : {} });
  const bytes = new Uint8Array(await response.arrayBuffer());
  if (!response.ok || bytes[1] !== 0x50 || bytes[2] !== 0x4e || bytes[3] !== 0x47)
    throw new Error(`job ${seed}: its image is not a PNG`);
  return api.apiHost;
};

try {
  const hosts = await pool.batch([1, 2, 3, 4, 5, 6].map(job));
  if (hosts.length !== 6)
    fail(`${hosts.length} of 6 jobs finished`);
  if (used.size !== 2)
    fail(`only ${[...used].join(", ")} took jobs`);
  for (const api of pool.clients) {
    const stats = await (await fetch(`${api.apiHost}/system_stats`, { headers: token ? { Authorization: `Bearer ${token}` } : {} })).json();
    if (!stats.system)
      fail(`${api.apiHost}/system_stats has no system`);
  }
  console.log("ok");
  pool.destroy();
  process.exit(0);
} catch (error) {
  fail(`the pool failed: ${error?.stack ?? error}`);
}
