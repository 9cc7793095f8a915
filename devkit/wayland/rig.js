// The headless Wayland rig (rig.sh) for the Node tests: a desktop of its
// own for each test file, and the test window's log.
import { execFileSync, spawn } from 'node:child_process';
import { mkdtempSync, readFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

// rig.sh itself, which runs a program in the rig: the agent's binary for the harness.
export const RIG = join(new URL('.', import.meta.url).pathname, 'rig.sh');

// The rig's directory; every command of the desktop's runs through it.
// `desktop`: "gnome" (mutter) or "plasma" (KWin).
export function startRig(size, desktop = 'gnome') {
  const dir = mkdtempSync(join(tmpdir(), 'yvo-rig-'));
  const env = { ...process.env, YVO_RIG: dir, YVO_RIG_DESKTOP: desktop };
  execFileSync(RIG, ['start', size.join('x')], { env, stdio: ['ignore', 'ignore', 'inherit'], timeout: 60_000 });
  return {
    env,
    dir,
    home: join(dir, 'home'),
    kit: (name) => join(dir, 'kit', name),
    stage: (file) => execFileSync(RIG, ['stage', file], { env, encoding: 'utf8' }).trim(),
    spawn: (args) => spawn(RIG, ['run', ...args], { env, stdio: ['pipe', 'pipe', 'pipe'] }),
    run: (args, options = {}) => execFileSync(RIG, ['run', ...args], { env, encoding: 'utf8', timeout: 30_000, ...options }),
    kill: (name) => execFileSync(RIG, ['kill', name], { env, stdio: 'ignore', timeout: 30_000 }),
    stop: () => execFileSync(RIG, ['stop'], { env, stdio: 'ignore', timeout: 30_000 }),
  };
}

// The test window's log, one JSON object a line.
export function events(path) {
  try {
    return readFileSync(path, 'utf8').split('\n').filter(Boolean).map((l) => JSON.parse(l));
  } catch {
    return [];
  }
}
