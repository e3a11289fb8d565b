// The server's web page in Debian's Chromium, driven with real clicks and keys through a pinned
// playwright-core: a wrong token refused and not kept, the token asked once and kept as a cookie
// (never in an address), the page's own policy letting it work, a page elsewhere (on port 80 of
// this machine) failing to drive the server however it tries, the size of the chosen model,
// samplers by their names, a refusal in the page's words, a run with live progress, the gallery
// and history with their whole recipes, cancelling, inpainting on a drawn mask, a LoRA and a
// ControlNet from the lists, settings kept in the browser, and a phone's screen, where the new
// picture comes into view and a seed left random is one the server drew.
//
//   node page.mjs BASE_URL TOKEN PICTURE.png OUTPUT_FOLDER

import { chromium } from "playwright-core";
import { mkdtempSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { check, pngFacts, pngPixels } from "./png.mjs";

const [baseURL, token, picturePath, outputFolder] = process.argv.slice(2);
setTimeout(() => check(false, "the page did not finish"), 10 * 60 * 1000).unref();

const profile = mkdtempSync(join(tmpdir(), "kavro-page-"));
const context = await chromium.launchPersistentContext(profile, {
  executablePath: "/usr/bin/chromium",
  headless: true,
  // Chromium's own guard of loopback addresses would stop the page from elsewhere below before
  // the server sees it; other browsers have none, so the server must hold alone.
  args: ["--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking",
         "--disable-component-update", "--disable-sync", "--disable-features=LocalNetworkAccessChecks"],
  viewport: { width: 1280, height: 900 },
  acceptDownloads: true,
});
// Waits end when what they wait for happens; only the guard above ends a hang.
context.setDefaultTimeout(0);
const page = context.pages()[0] ?? await context.newPage();
page.on("pageerror", (error) => check(false, `the page failed: ${error}`));
page.on("console", (message) => check(!/Content Security Policy/i.test(message.text()), `the page's policy stops it: ${message.text()}`));
// The token never travels in an address: not in a picture's, a download's or the WebSocket's.
context.on("request", (request) => check(!request.url().includes(token), `the token in ${request.url()}`));
page.on("websocket", (socket) => check(!socket.url().includes(token), `the token in ${socket.url()}`));
const value = (selector) => page.locator(selector).inputValue();
const retype = async (selector, text) => {
  await page.locator(selector).click({ clickCount: 3 });
  await page.keyboard.press("Control+A");
  await page.keyboard.type(String(text));
};
const sessionCards = page.locator("#session .card");
// Starts a run with `start` and waits for its `count` pictures and its end.
const run = async (start, count = 1) => {
  const before = await sessionCards.count();
  await start();
  await sessionCards.nth(before + count - 1).waitFor();
  await page.locator("#message", { hasText: "Done" }).waitFor();
};

// A wrong token is said to be wrong and not kept; the right one is asked once.
await page.goto(`${baseURL}/`);
await page.locator("#tokenDialog[open]").waitFor();
check(await page.locator("#tokenError").isHidden(), "no error before a token is given");
await page.locator("#tokenInput").click();
await page.keyboard.type("not-the-token");
await page.locator("#tokenSubmit").click();
await page.locator("#tokenError", { hasText: "not this server's" }).waitFor();
await page.locator("#tokenDialog[open]").waitFor();
check(await page.evaluate(() => localStorage.getItem("kavro.token")) === null, "the wrong token is not kept");
await page.locator("#tokenInput").click();
await page.keyboard.type(token);
await page.locator("#tokenSubmit").click();
await page.locator("body[data-ready=yes]").waitFor();
check((await page.locator("#model option").allTextContents()).includes("tiny"), "the installed model is listed");
const cookies = (await context.cookies(baseURL)).filter((cookie) => cookie.name.startsWith("kavro-session-"));
check(cookies.length === 1 && cookies[0].httpOnly && cookies[0].sameSite === "Strict" && cookies[0].path === "/" &&
      !cookies[0].value.includes(token), `the page's cookie: ${JSON.stringify(cookies)}`);
check(!(await page.evaluate(() => JSON.stringify(localStorage))).includes(token), "the page keeps no token");

// Samplers and schedules by the names people know; a model's own size when it is chosen.
const samplers = await page.locator("#sampler option").allTextContents();
check(samplers.includes("Euler a") && samplers.includes("DPM++ 2M"), `the samplers: ${samplers}`);
check((await page.locator("#scheduler option").allTextContents()).includes("Karras"), "the schedules");
await page.locator("#model").selectOption("sized");
check(await value("#width") === "384" && await value("#height") === "320", "the size starts at the model's own");
await page.locator("#model").selectOption("tiny");

// A refusal in the page's words, then a run.
await page.locator("#prompt").fill("a".repeat(32001));
await page.locator("#generate").click();
await page.locator("#message.error", { hasText: "32000" }).waitFor();
const refused = await page.locator("#message").textContent();
check(refused.startsWith("Prompt:") && !refused.includes("failed validation"), `the refusal: ${refused}`);
await page.locator("#prompt").fill("");

// A run with Ctrl+Enter: its pictures join the session's gallery and the server's history.
await page.locator("#prompt").click();
await page.keyboard.type("a lighthouse");
await retype("#steps", 3);
await retype("#width", 256);
await retype("#height", 256);
await retype("#seed", 9);
await retype("#batch", 2);
await page.locator("#sampler").selectOption("euler_ancestral");
await page.locator("#loraSection summary").click();
await page.locator("#addLora").click();
await retype("#loras .adapterWeight", 0.5);
await page.locator("#prompt").click();
await run(() => page.keyboard.press("Control+Enter"), 2);
await page.locator("#history .card").nth(1).waitFor();
check((await page.locator("#session .recipe").first().textContent()).includes("a lighthouse <lora:detail:0.5>"), "the recipe is shown");
// The settings line is whole on the card: nothing of it is cut off.
const settingsLine = page.locator("#history .card .settings").first();
check((await settingsLine.textContent()).includes("Seed: 9") && (await settingsLine.textContent()).includes("Sampler: Euler a"),
      `the card's settings: ${await settingsLine.textContent()}`);
check(await settingsLine.evaluate((line) => line.scrollHeight <= line.clientHeight + 1 && line.getBoundingClientRect().height > 0),
      "the card's settings are shown whole");
// The picture as the screen shows it: the drawing backend paints seed 9 (and 10) in blue.
const shown = sessionCards.first().locator("img");
await page.waitForFunction((image) => image.complete && image.naturalWidth > 0, await shown.elementHandle());
const grab = pngPixels(await shown.screenshot({ path: join(outputFolder, "page-picture.png") }));
const [red, green, blue] = grab.at(grab.width >> 1, grab.height >> 1);
check(red === 0 && green === 0 && (blue === 9 || blue === 10), `the picture's colour on screen: ${red},${green},${blue}`);

// Download.
const downloading = page.waitForEvent("download");
await sessionCards.first().locator(".download").click();
const downloaded = pngFacts(readFileSync(await (await downloading).path()));
check(downloaded.width === 256 && downloaded.texts.parameters?.startsWith("a lighthouse"), "the download is the picture with its recipe");

// The settings stay in the browser, the token too; a history item gives its settings back.
await page.reload();
await page.locator("body[data-ready=yes]").waitFor();
check(await page.locator("#tokenDialog[open]").count() === 0, "the token is not asked again");
check(await value("#prompt") === "a lighthouse" && await value("#steps") === "3" && await page.locator("#loras .adapter").count() === 1,
      "the last settings are back");
await retype("#prompt", "something else");
await retype("#seed", 123);
await page.locator("#history .useSettings").first().click();
check(await value("#prompt") === "a lighthouse" && await value("#seed") === "9", "use these settings");

// Cancel a run while its steps come in, with its preview.
await retype("#prompt", "wait for interrupt");
await page.locator("#generate").click();
await page.waitForFunction(() => document.getElementById("progress").value >= 1);
await page.locator("#preview").waitFor({ state: "visible" });
await page.locator("#cancel").click();
await page.locator("#message", { hasText: "Cancelled" }).waitFor();
check(await page.locator("#generate").isEnabled(), "Generate is back");

// Inpainting: a starting image with a mask painted along its top, the LoRA removed.
await page.locator("#loraSection summary").click();
await page.locator("#loras button").click();
await page.locator("#startingSection summary").click();
await page.locator("#startFile").setInputFiles(picturePath);
await page.locator("#canvasBox").waitFor({ state: "visible" });
await page.locator("#drawMask").click();
const box = await page.locator("#maskCanvas").boundingBox();
await page.mouse.move(box.x + 2, box.y + 4);
await page.mouse.down();
await page.mouse.move(box.x + box.width - 2, box.y + 4, { steps: 8 });
await page.mouse.up();
await retype("#prompt", "a door");
await run(() => page.locator("#generate").click());

// A page on port 80 of this machine (served here by the browser driver) tries every way a page
// can send without asking: a text/plain form, no-cors fetches, a WebSocket. The browser sends the
// cookie with each (cookies ignore ports), and none runs anything.
const port80 = "http://127.0.0.1/";
await context.route(port80, (route) => route.fulfill({ contentType: "text/html", body: `<!doctype html>
<form id="form" method="POST" enctype="text/plain" action="${baseURL}/sdapi/v1/txt2img" target="sink">
<input name='{"prompt": "a form from elsewhere", "steps": 2, "width": 64, "height": 64, "x": "' value='"}'></form>
<iframe name="sink" id="sink"></iframe>` }));
const elsewhere = await context.newPage();
await elsewhere.goto(port80);
await elsewhere.evaluate(() => new Promise((resolve) => {
  document.getElementById("sink").addEventListener("load", resolve, { once: true });
  document.getElementById("form").submit();
}));
const socketFromElsewhere = await elsewhere.evaluate(async (base) => {
  const body = JSON.stringify({ model: "tiny", prompt: "a fetch from elsewhere", size: "96x64", response_format: "b64_json" });
  await fetch(`${base}/v1/images/generations`, { method: "POST", mode: "no-cors", credentials: "include", body });
  await fetch(`${base}/sdapi/v1/txt2img`, { method: "POST", mode: "no-cors", credentials: "include",
                                            body: new Blob([JSON.stringify({ prompt: "a blob from elsewhere", steps: 2 })]) });
  return new Promise((resolve) => {
    const socket = new WebSocket(`${base.replace("http", "ws")}/ws?clientId=elsewhere`);
    socket.onopen = () => resolve("open");
    socket.onerror = () => resolve("refused");
  });
}, baseURL);
check(socketFromElsewhere === "refused", `a WebSocket from elsewhere: ${socketFromElsewhere}`);
await elsewhere.close();

// A ControlNet from the list, guided by a picture of its own.
await page.locator("#removeStart").click();
await page.locator("#controlSection summary").click();
await page.locator("#addControl").click();
await page.locator("#controls .adapterImage").setInputFiles(picturePath);
// The starting picture's 64² stays in the size fields; a run without it needs a size the server takes.
await retype("#width", 256);
await retype("#height", 256);
await retype("#batch", 1);
await retype("#prompt", "a guided lighthouse");
await run(() => page.locator("#generate").click());

// A phone's screen: nothing wider than it, Generate within reach.
const phone = await context.newPage();
await phone.setViewportSize({ width: 390, height: 844 });
await phone.goto(`${baseURL}/`);
await phone.locator("body[data-ready=yes]").waitFor();
const widths = await phone.evaluate(() => [document.documentElement.scrollWidth, window.innerWidth]);
check(widths[0] <= widths[1], `the page fits a phone: ${widths}`);
const button = await phone.locator("#generate").boundingBox();
check(button.x >= 0 && button.x + button.width <= 390, `Generate is on the screen: ${JSON.stringify(button)}`);
// A run on the phone with its seed left random: the page asks the server for one, and the card
// names the seed the server drew.
await phone.locator("#prompt").fill("a phone's lighthouse");
await phone.locator("#seed").fill("-1");
const phoneCards = phone.locator("#session .card");
const seedAnswers = [];
phone.on("response", (response) => {
  if (new URL(response.url()).pathname === "/kavro/seed")
    seedAnswers.push(response.json());
});
await phone.locator("#generate").click();
await phoneCards.first().waitFor();
await phone.locator("#message", { hasText: "Done" }).waitFor();
check(seedAnswers.length === 1, `the page asked the server for ${seedAnswers.length} seeds`);
const drawn = (await seedAnswers[0]).seed;
check(Number.isInteger(drawn) && drawn >= 0 && drawn <= 4294967295, `the server's seed: ${drawn}`);
check((await phoneCards.first().locator(".settings").textContent()).includes(`Seed: ${drawn},`), "the card names the drawn seed");
console.log(`drawn seed ${drawn}`);
const place = await phoneCards.first().evaluate((card) => [card.getBoundingClientRect().top, card.getBoundingClientRect().bottom, window.innerHeight]);
check(place[1] > 0 && place[0] < place[2], `the new picture is on the phone's screen: ${place}`);
await phone.screenshot({ path: join(outputFolder, "page-phone.png"), fullPage: true });

await context.close();
rmSync(profile, { recursive: true, force: true });
console.log("ok");
