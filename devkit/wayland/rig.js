// The headless Wayland desktop of rig.sh, for Node: start one, run commands
// inside it as its user, stop it.
import { execFileSync, spawn } from 'node:child_process';
import { mkdtempSync, readFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

const RIG = join(new URL('.', import.meta.url).pathname, 'rig.sh');

// The rig's directory; every command of the desktop's runs through it.
export function startRig(size) {
  const dir = mkdtempSync(join(tmpdir(), 'yvo-rig-'));
  const env = { ...process.env, YVO_RIG: dir };
  execFileSync(RIG, ['start', size.join('x')], { env, stdio: ['ignore', 'ignore', 'inherit'], timeout: 60_000 });
  return {
    env,
    dir,
    script: RIG,
    home: join(dir, 'home'),
    kit: (name) => join(dir, 'kit', name),
    stage: (file) => execFileSync(RIG, ['stage', file], { env, encoding: 'utf8' }).trim(),
    spawn: (args) => spawn(RIG, ['run', ...args], { env, stdio: ['pipe', 'pipe', 'pipe'] }),
    run: (args, options = {}) => execFileSync(RIG, ['run', ...args], { env, encoding: 'utf8', timeout: 30_000, ...options }),
    kill: (name) => execFileSync(RIG, ['kill', name], { env, stdio: 'ignore', timeout: 30_000 }),
    stop: () => execFileSync(RIG, ['stop'], { env, stdio: 'ignore', timeout: 30_000 }),
  };
}

// The test window's log (test_window.py), one JSON object a line.
export function windowEvents(path) {
  try {
    return readFileSync(path, 'utf8').split('\n').filter(Boolean).map((l) => JSON.parse(l));
  } catch {
    return [];
  }
}
