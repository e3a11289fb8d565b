// OpenAI's own client library against kavro-server's images API: the model list, generations
// as base64 and as URLs, an edit with a mask, and the errors the library turns into its types.
//
//   node openai.mjs BASE_URL TOKEN PICTURE.png MASK.png

import OpenAI, { toFile } from "openai";
import { readFileSync } from "node:fs";
import { check, pngFacts } from "./png.mjs";

const [baseURL, token, picturePath, maskPath] = process.argv.slice(2);
setTimeout(() => check(false, "the client did not finish"), 10 * 60 * 1000).unref();

const client = new OpenAI({ apiKey: token, baseURL: `${baseURL}/v1`, maxRetries: 0 });

const models = await client.models.list();
check(models.data.map((model) => model.id).includes("tiny"), `the models: ${JSON.stringify(models.data)}`);

const generated = await client.images.generate({
  model: "tiny", prompt: "a lighthouse", n: 2, size: "96x64", response_format: "b64_json",
  kavro: { steps: 3, guidance: 6.5, sampler: "DPM++ 2M Karras", seed: 7 },
});
check(generated.data.length === 2, `two pictures: ${generated.data.length}`);
for (const picture of generated.data) {
  const facts = pngFacts(Buffer.from(picture.b64_json, "base64"));
  check(facts.width === 96 && facts.height === 64, `a 96x64 picture: ${facts.width}x${facts.height}`);
  check(facts.texts.parameters?.startsWith("a lighthouse"), `the recipe: ${JSON.stringify(facts.texts)}`);
}

// The model's defaults for all the API has no field for; the picture served by the server.
const linked = await client.images.generate({ model: "tiny", prompt: "a linked lighthouse" });
check(linked.data.length === 1 && linked.data[0].url, `a URL: ${JSON.stringify(linked.data)}`);
check(linked.data[0].url.startsWith(`${baseURL}/view?`), `served here: ${linked.data[0].url}`);
// As a browser shows it in an <img>: without the key.
check(!linked.data[0].url.includes(token), `the key in the link: ${linked.data[0].url}`);
const fetched = await fetch(linked.data[0].url);
check(fetched.ok, `the URL answers: ${fetched.status}`);
const served = Buffer.from(await fetched.arrayBuffer());
check(served.subarray(1, 4).toString() === "PNG", `a PNG: ${fetched.headers.get("content-type")} ${served.subarray(0, 80)}`);
pngFacts(served);

const edited = await client.images.edit({
  model: "tiny", prompt: "a red door",
  image: await toFile(readFileSync(picturePath), "picture.png", { type: "image/png" }),
  mask: await toFile(readFileSync(maskPath), "mask.png", { type: "image/png" }),
  response_format: "b64_json", kavro: { steps: 2, seed: 3 },
});
check(edited.data.length === 1, `one edit: ${edited.data.length}`);
const editFacts = pngFacts(Buffer.from(edited.data[0].b64_json, "base64"));
check(editFacts.width === 32 && editFacts.height === 32, `the edit keeps the picture's size: ${editFacts.width}x${editFacts.height}`);

const refusals = [
  [() => client.images.generate({ model: "dall-e-3", prompt: "a lighthouse" }), OpenAI.NotFoundError, "model"],
  [() => client.images.generate({ model: "tiny", prompt: "a lighthouse", size: "huge" }), OpenAI.BadRequestError, "size"],
  [() => client.images.generate({ model: "tiny", prompt: "a lighthouse", kavro: { steps: 0 } }), OpenAI.BadRequestError, "kavro.steps"],
  [() => client.images.generate({ model: "tiny", prompt: "fail" }), OpenAI.InternalServerError, null],
  [() => new OpenAI({ apiKey: "wrong", baseURL: `${baseURL}/v1`, maxRetries: 0 }).models.list(), OpenAI.AuthenticationError, null],
];
for (const [call, type, param] of refusals) {
  try {
    await call();
    check(false, `refused as ${type.name}`);
  } catch (error) {
    check(error instanceof type, `refused as ${type.name}: ${error}`);
    if (param)
      check(error.param === param, `naming ${param}: ${error.param} (${error.message})`);
  }
}
console.log("ok");
