// The agent's Windows Installer package under Wine's msiexec, enrolled at the development
// server: a silent installation with SERVER, DEVICEID and SECRET puts the program into Program
// Files, registers and starts the service, which comes online as the device; a newer package
// replaces it in place and keeps the identity; removal takes the service, the files, the identity
// and the policy with it. A package without an identity to store is refused.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { existsSync, readFileSync } from "node:fs";
import { join } from "node:path";
import { test } from "node:test";

import { REPO, withEnv } from "../../e2e/lib/env.mjs";
import { execCmd, until } from "./lib/device.mjs";
import { WIN_BUILD, Wine, missingWine, winPath } from "./lib/wine.mjs";

const MSI = join(WIN_BUILD, "orvane-agent.msi");
const why = missingWine({ browser: false }) || (existsSync(MSI) ? "" : `${MSI} is missing (make msi)`);
const SECRET = "e2e-msi-secret-31";
const devices = { "msi-dev": { secret: SECRET } };
const SERVICE_KEY = "HKLM\\System\\CurrentControlSet\\Services\\OrvaneAgent";
const IDENTITY_KEY = "HKLM\\SOFTWARE\\Orvane\\Agent";
const POLICY_KEY = "HKLM\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Policies\\System";
const UNINSTALL_KEY = "HKLM\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall";

test("the package: the table entries that keep the secret out of the installer's log and place the actions", { skip: existsSync(MSI) ? false : `${MSI} is missing` }, () => {
  const table = (name) => execFileSync("msiinfo", ["export", MSI, name], { encoding: "utf8" });
  assert.match(table("Property"), /^MsiHiddenProperties\tSECRET;ConfigureAgent\r?$/m);
  assert.match(table("Property"), /^SecureCustomProperties\t.*\bSERVER;DEVICEID;SECRET;LEVEL\r?$/m);
  const types = Object.fromEntries(
    table("CustomAction")
      .split(/\r?\n/)
      .slice(3)
      .filter(Boolean)
      .map((l) => l.split("\t").slice(0, 2)),
  );
  const HIDE_TARGET = 0x2000;
  for (const a of ["SetConfigureAgent", "ConfigureAgent"]) assert.ok(types[a] & HIDE_TARGET, `${a} shows its data in the log (type ${types[a]})`);
  // In the system's context, from the installation script.
  const DEFERRED_AS_SYSTEM = 0x400 | 0x800;
  for (const a of ["ConfigureAgent", "QuoteServicePath", "RemoveAgent"]) assert.equal(types[a] & DEFERRED_AS_SYSTEM, DEFERRED_AS_SYSTEM, a);
  // Only when a first installation rolls back.
  const ROLLBACK = 0x100;
  assert.equal(types.UndoConfigureAgent & (DEFERRED_AS_SYSTEM | ROLLBACK), DEFERRED_AS_SYSTEM | ROLLBACK, `UndoConfigureAgent is type ${types.UndoConfigureAgent}`);
});

test("the package under Wine: silent install, enrolment, upgrade keeping the identity, removal", { skip: why || false, timeout: 420000 }, async () => {
  await withEnv({ browser: false, agent: false, devices }, async (env) => {
    // The newer version of the same package.
    const next = join(env.dir, "orvane-agent-next.msi");
    execFileSync("bash", [join(REPO, "scripts/windows/msi"), WIN_BUILD, next], {
      env: { ...process.env, ORVANE_MSI_VERSION: "65.0.1", SIGN_CERT: "", SIGN_PKCS12: "" },
      stdio: "ignore",
    });
    const wine = await Wine.start(env);
    // Each run with its installer log; a failed one shows the log's failed actions and our
    // actions' lines.
    let runs = 0;
    const msiexec = async (args) => {
      const log = join(env.dir, `msiexec-${++runs}.log`);
      const r = await wine.run(["msiexec", ...args, "/qn", "/l*v", winPath(log)], { timeout: 180000 });
      if (r.code !== 0 && existsSync(log)) {
        const lines = readFileSync(log, "latin1").split(/\r?\n/);
        r.out += lines.filter((l) => /orvane-agent:|Return value 3|error/i.test(l)).join("\n");
      }
      return r;
    };
    const programFolder = join(wine.prefix, "drive_c", "Program Files", "Orvane");
    const products = async () => (await wine.run(["reg", "query", UNINSTALL_KEY, "/s"])).out.match(/DisplayName\s+REG_SZ\s+Orvane Agent/g)?.length ?? 0;

    // Nothing to enrol with: refused, nothing left behind.
    const bare = await msiexec(["/i", winPath(MSI)]);
    assert.notEqual(bare.code, 0, bare.out);
    assert.notEqual((await wine.run(["reg", "query", SERVICE_KEY])).code, 0, "a service without an identity");
    assert.equal(await products(), 0);
    assert.notEqual((await wine.run(["reg", "query", POLICY_KEY, "/v", "SoftwareSASGeneration"])).code, 0, "the refused installation changed the policy");

    const inst = await msiexec(["/i", winPath(MSI), `SERVER=${env.url}`, "DEVICEID=msi-dev", `SECRET=${SECRET}`]);
    assert.equal(inst.code, 0, inst.out);
    assert.ok(existsSync(join(programFolder, "orvane-agent.exe")), "the program is not in Program Files");
    const svc = await wine.run(["reg", "query", SERVICE_KEY]);
    assert.equal(svc.code, 0, svc.out);
    assert.match(svc.out, /ImagePath\s+REG_SZ\s+"C:\\Program Files\\Orvane\\orvane-agent\.exe" service/i, svc.out);
    assert.match(svc.out, /Start\s+REG_DWORD\s+0x2/i, svc.out);
    assert.match(svc.out, /ObjectName\s+REG_SZ\s+LocalSystem/i, svc.out);
    assert.ok(!svc.out.includes(SECRET), "the secret is in the service's registration");
    assert.match((await wine.run(["reg", "query", POLICY_KEY, "/v", "SoftwareSASGeneration"])).out, /REG_DWORD\s+0x1/);
    const first = await execCmd(env, "msi-dev", "m1", "echo from the package\nexit /b 0", { online: 90000 });
    assert.equal(first.exit, 0, JSON.stringify(first));
    assert.match(first.output, /from the package/);

    // The newer package, given no identity: one product, the same device.
    const up = await msiexec(["/i", winPath(next)]);
    assert.equal(up.code, 0, up.out);
    assert.equal(await products(), 1);
    const id = await wine.run(["reg", "query", IDENTITY_KEY]);
    assert.match(id.out, /DeviceId\s+REG_SZ\s+msi-dev/, id.out);
    const second = await execCmd(env, "msi-dev", "m2", "echo after the upgrade\nexit /b 0", { online: 90000 });
    assert.equal(second.exit, 0, JSON.stringify(second));
    assert.match(second.output, /after the upgrade/);

    const rm = await msiexec(["/x", winPath(next)]);
    assert.equal(rm.code, 0, rm.out);
    const gone = await until(wine, ["reg", "query", SERVICE_KEY], (r) => r.code !== 0);
    assert.notEqual(gone.code, 0, `the service is still registered:\n${gone.out}`);
    assert.notEqual((await wine.run(["reg", "query", "HKLM\\SOFTWARE\\Orvane"])).code, 0, "the identity is still stored");
    assert.notEqual((await wine.run(["reg", "query", POLICY_KEY, "/v", "SoftwareSASGeneration"])).code, 0, "the policy was not restored");
    assert.ok(!existsSync(programFolder), "the program's folder is still there");
    assert.equal(await products(), 0);

    for (const p of env.procs) assert.ok(!p.text().includes(SECRET), `the secret appeared in the output of ${p.name}`);
  });
});
