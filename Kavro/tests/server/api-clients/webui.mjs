// A published client of the AUTOMATIC1111 web UI's API (node-sd-webui) against kavro-server,
// with plain requests for the routes that client has no call for.
//
//   node webui.mjs drawing BASE_URL   (the server's drawing backend: every route)
//   node webui.mjs engine BASE_URL CHECKPOINT   (the app's engine: a picture and its recipe)

import sdwebui from "node-sd-webui";
import { check, pngFacts } from "./png.mjs";

const [scenario, baseURL, checkpoint] = process.argv.slice(2);
setTimeout(() => check(false, "the client did not finish"), 10 * 60 * 1000).unref();
const client = sdwebui({ apiUrl: baseURL });

async function call(method, path, body) {
  const response = await fetch(`${baseURL}/sdapi/v1${path}`, {
    method, headers: { "Content-Type": "application/json" }, body: body === undefined ? undefined : JSON.stringify(body),
  });
  return { status: response.status, body: await response.json() };
}

// A red 2x2 PNG, written out: the client side has no image library.
const tinyPng = () => "iVBORw0KGgoAAAANSUhEUgAAAAIAAAACCAIAAAD91JpzAAAAEElEQVR4nGP4z8AARAwQCgAf7gP9i18U1AAAAABJRU5ErkJggg==";

if (scenario === "engine") {
  const made = await client.txt2img({ prompt: "a lighthouse", negativePrompt: "fog", steps: 2, width: 256, height: 256, seed: 42,
                                      samplingMethod: "Euler a", cfgScale: 7,
                                      // The client has no field for the model; the web UI's override does it.
                                      override_settings: { sd_model_checkpoint: checkpoint } });
  check(made.images.length === 1, `one picture: ${made.images.length}`);
  const info = JSON.parse(made.info);
  const facts = pngFacts(Buffer.from(made.images[0], "base64"));
  check(facts.width === 256 && facts.height === 256, `256x256: ${facts.width}x${facts.height}`);
  check(info.infotexts[0] === facts.texts.parameters, `the info's recipe is the picture's: ${info.infotexts[0]} / ${facts.texts.parameters}`);
  // The web UI's own reading of a recipe, as the client does it.
  // The client reads the first settings by position, as the web UI wrote them before its schedule
  // type; the rest by name through the route itself.
  const read = await client.pngInfo({ imageData: made.images[0] });
  check(read.prompt === "a lighthouse" && read.negativePrompt === "fog" && read.steps === 2 && read.samplingMethod === "Euler a",
        `the recipe read back: ${JSON.stringify(read)}`);
  const recipe = (await call("POST", "/png-info", { image: made.images[0] })).body.parameters;
  check(recipe.Seed === "42" && recipe.Size === "256x256" && recipe["CFG scale"] === "7" && recipe.Prompt === "a lighthouse",
        `the recipe by name: ${JSON.stringify(recipe)}`);
  console.log("ok");
  process.exit(0);
}

// Lists.
const models = await call("GET", "/sd-models");
check(models.status === 200 && models.body.map((model) => model.title).includes("tiny"), `sd-models: ${JSON.stringify(models.body)}`);
const samplers = (await call("GET", "/samplers")).body.map((sampler) => sampler.name);
for (const name of ["Euler", "Euler a", "DPM++ 2M", "LCM", "DDIM CFG++", "DPM++ 2M SDE Heun", "DPM fast", "DPM adaptive", "Restart"])
  check(samplers.includes(name), `sampler ${name}: ${samplers}`);
const schedulers = (await call("GET", "/schedulers")).body.map((scheduler) => scheduler.label);
check(["Automatic", "Uniform", "Karras"].every((name) => schedulers.includes(name)), `schedulers: ${schedulers}`);
check((await call("GET", "/loras")).body.map((lora) => lora.name).includes("detail"), "the LoRA list");
check((await call("GET", "/upscalers")).body.map((upscaler) => upscaler.name).includes("Real-ESRGAN"), "the upscaler list");
check("bad-hands" in (await call("GET", "/embeddings")).body.loaded, "the embeddings");
check((await call("POST", "/refresh-checkpoints", {})).status === 200, "refresh-checkpoints");

// Options: the checkpoint the requests use.
check((await call("GET", "/options")).body.sd_model_checkpoint === "tiny", "the first installed model");
// A title as the web UI writes it names the installed model.
check((await call("POST", "/options", { sd_model_checkpoint: "tiny.safetensors [0123abcd]" })).status === 200, "switching the checkpoint");
check((await call("GET", "/options")).body.sd_model_checkpoint === "tiny", "the switched checkpoint");
check((await call("POST", "/options", { sd_model_checkpoint: "missing" })).status === 404, "an unknown checkpoint");

// Text to image through the client library: the batch, its seeds and recipes.
const made = await client.txt2img({ prompt: "a lighthouse <lora:detail:0.5>", negativePrompt: "fog", steps: 3, width: 64, height: 96,
                                    batchSize: 2, batchCount: 2, seed: 11, samplingMethod: "DPM++ 2M Karras", cfgScale: 6,
                                    hires: { upscaler: "Latent", upscaleBy: 2, steps: 2, denoisingStrength: 0.5 } });
check(made.images.length === 4, `four pictures: ${made.images.length}`);
const info = JSON.parse(made.info);
// Each picture's seed is the one its recipe holds (the app draws a batch's later seeds).
check(info.all_seeds.length === 4 && info.all_seeds[0] === 11 &&
      info.all_seeds.every((seed, i) => info.infotexts[i].includes(`Seed: ${seed}`)), `the seeds: ${info.all_seeds}`);
check(info.seed === 11 && info.infotexts.length === 4 && info.sd_model_name === "tiny", `the info: ${made.info}`);
check(made.parameters.prompt === "a lighthouse <lora:detail:0.5>", "the request echoed");
for (const [i, image] of made.images.entries()) {
  const facts = pngFacts(Buffer.from(image, "base64"));
  check(facts.width === 128 && facts.height === 192, `the second pass's size: ${facts.width}x${facts.height}`);
  check(facts.texts.parameters === info.infotexts[i], `the picture carries its recipe: ${facts.texts.parameters}`);
}

// Image to image through the client library, then inpainting with a ControlNet unit by hand.
const changed = await client.img2img({ imageData: [tinyPng()], prompt: "a boat", steps: 4, width: 64, height: 64, seed: 5 });
check(changed.images.length === 1 && changed.parameters.init_images === null, "image to image, its pictures not echoed");
const painted = await call("POST", "/img2img", {
  init_images: [`data:image/png;base64,${tinyPng()}`], mask: tinyPng(), prompt: "a window", steps: 4, width: 64, height: 64,
  denoising_strength: 0.5, mask_blur: 2, inpaint_full_res: false, inpainting_fill: 1, sampler_name: "Euler", scheduler: "Karras",
  override_settings: { sd_model_checkpoint: "tiny [0123abcd]" },
  alwayson_scripts: { controlnet: { args: [{ enabled: true, module: "none", model: "canny [a1b2c3d4]", image: tinyPng(), weight: 0.8,
                                            guidance_start: 0.1, guidance_end: 0.9 },
                                           { enabled: false, model: "canny" }] } },
});
check(painted.status === 200 && painted.body.images.length === 1, `inpainting: ${painted.status} ${JSON.stringify(painted.body).slice(0, 300)}`);

// Refusals the web UI's clients understand.
const refusals = [
  ["/txt2img", { prompt: "x", sampler_name: "No Such Sampler" }, 404],
  ["/txt2img", { prompt: "x", override_settings: { sd_model_checkpoint: "missing" } }, 404],
  ["/txt2img", { prompt: "x", steps: "many" }, 422],
  ["/txt2img", { prompt: "x", batch_size: 40 }, 422],
  ["/img2img", { prompt: "x" }, 404],
  ["/img2img", { prompt: "x", init_images: ["not a picture"] }, 422],
  ["/txt2img", { prompt: "fail", steps: 2, width: 64, height: 64 }, 500],
];
for (const [path, body, status] of refusals) {
  const answer = await call("POST", path, body);
  check(answer.status === status && typeof answer.body.detail === "string", `${JSON.stringify(body)}: ${answer.status} ${JSON.stringify(answer.body)}`);
}

// A picture's recipe.
const recipe = await call("POST", "/png-info", { image: made.images[0] });
check(recipe.body.info === info.infotexts[0] && recipe.body.parameters.Prompt !== undefined, `png-info: ${JSON.stringify(recipe.body)}`);

// Progress with the running picture, then interrupt.
const held = call("POST", "/txt2img", { prompt: "wait for interrupt", steps: 5, width: 64, height: 64 });
let progress;
do {
  progress = (await call("GET", "/progress")).body;
} while (progress.state.sampling_step < 1 || progress.current_image === null);
check(progress.progress > 0 && progress.progress < 1 && progress.state.sampling_steps === 5, `progress: ${JSON.stringify(progress).slice(0, 300)}`);
pngFacts(Buffer.from(progress.current_image, "base64"));
check((await call("POST", "/interrupt", {})).status === 200, "interrupt");
const interrupted = await held;
// As the web UI answers it: the pictures finished before the interrupt, none here.
check(interrupted.status === 200 && interrupted.body.images.length === 0, `the held run ends: ${JSON.stringify(interrupted.body)}`);
const idle = (await call("GET", "/progress")).body;
check(idle.progress === 0 && idle.current_image === null, `idle progress: ${JSON.stringify(idle)}`);
console.log("ok");
