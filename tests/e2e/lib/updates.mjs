// Update packages for the window tests: a minisign key pair made at test time in a temporary folder, packages
// signed with it, and the stand-in's update endpoint set to offer them.
import { execFileSync } from "node:child_process";
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";

/** A fresh key pair; sign(bytes) gives the Base64 of the signature file, publicKey the Base64 of the key file. */
export function makeKeys() {
  const folder = mkdtempSync(path.join(tmpdir(), "quelt-keys-"));
  const run = (args) => execFileSync("minisign", args, { cwd: folder, stdio: ["ignore", "ignore", "pipe"] });
  run(["-G", "-W", "-p", "key.pub", "-s", "key.sec"]);
  let count = 0;
  return {
    publicKey: readFileSync(path.join(folder, "key.pub")).toString("base64"),
    sign(bytes, { legacy = false } = {}) {
      const file = path.join(folder, `package-${count++}`);
      writeFileSync(file, bytes);
      run(["-S", ...(legacy ? ["-l"] : []), "-s", "key.sec", "-m", file, "-x", `${file}.sig`, "-t", "test package"]);
      return readFileSync(`${file}.sig`).toString("base64");
    },
    remove: () => rmSync(folder, { recursive: true, force: true }),
  };
}

const arch = { x64: "x86_64", arm64: "aarch64" }[process.arch] ?? process.arch;

/** Sets the stand-in at serviceUrl to offer version with this package (signed with signature) and notes. */
export async function offerUpdate(serviceUrl, { version, notes, pubDate, bytes, signature }) {
  const manifest = { version, ...(notes === undefined ? {} : { notes }), ...(pubDate ? { pub_date: pubDate } : {}) };
  const body = { manifest: { ...manifest, platforms: {} }, files: {} };
  if (bytes) {
    body.files["quelt.bin"] = Buffer.from(bytes).toString("base64");
    body.manifest.platforms[`linux-${arch}-bin`] = { url: "{origin}/releases/files/quelt.bin", signature };
  } else {
    body.manifest.platforms[`linux-${arch}`] = { url: "{origin}/releases/files/none", signature: "unused" };
  }
  const res = await fetch(`${serviceUrl}/__control/updates`, {
    method: "POST",
    headers: { "content-type": "application/json" },
    body: JSON.stringify(body),
  });
  if (!res.ok) throw new Error(`the stand-in refused the update offer: ${res.status} ${await res.text()}`);
}

/** The stand-in's log entries for one path. */
export async function requestsTo(serviceUrl, requestPath) {
  const res = await fetch(`${serviceUrl}/__control/log`);
  return (await res.json()).requests.filter((r) => r.path === requestPath);
}
