// Runs the development agent with its console front end, or with its
// window (`window`; it needs an X display in `env`). `more`: options added
// at the end; `args`: all options, instead of those made here.
import { spawn } from 'node:child_process';
import { builtInBroker } from './peers.js';

// The development options that point the agent at a test's broker; none
// where the agent has them built in (and no -source either: it reads the
// session's own screen).
export function brokerArgs(agentUrl, trust) {
  return builtInBroker ? [] : ['-broker', agentUrl, '-trust', trust];
}

// `user`: { uid, gid } to run it as another user (the tests then run as root).
export function startAgent({ binary, agentUrl, trust, code, resume, source = 'synthetic', window = false, env = {}, more = [], args: given, user = {} }) {
  const sourceArgs = builtInBroker ? [] : ['-source', source];
  const args = given ?? [...(window ? [] : ['-console']), ...brokerArgs(agentUrl, trust), ...sourceArgs];
  if (!given && code !== undefined) args.push('-code', code);
  if (!given && resume !== undefined) args.push('-resume', resume);
  args.push(...more);
  const proc = spawn(binary, args, { stdio: ['pipe', 'pipe', 'pipe'], env: { ...process.env, ...env }, ...user });
  const agent = {
    proc,
    output: '',
    exited: new Promise((resolve) => proc.on('exit', (status, signal) => resolve({ status, signal }))),
    // Resolves once the output (standard output and error) matches; rejects
    // when the agent exits first.
    waitFor(pattern) {
      return new Promise((resolve, reject) => {
        const check = () => {
          const m = agent.output.match(pattern);
          if (m) resolve(m);
          return m;
        };
        if (check()) return;
        const streams = [proc.stdout, proc.stderr];
        const onData = () => check() && streams.forEach((s) => s.off('data', onData));
        streams.forEach((s) => s.on('data', onData));
        agent.exited.then(() => check() || reject(new Error(`agent exited without ${pattern}:\n${agent.output}`)));
      });
    },
    answer(line) {
      proc.stdin.write(`${line}\n`);
    },
    stop(signal = 'SIGINT') {
      if (proc.exitCode === null) proc.kill(signal);
      return agent.exited;
    },
  };
  proc.stdout.setEncoding('utf8').on('data', (text) => (agent.output += text));
  proc.stderr.setEncoding('utf8').on('data', (text) => (agent.output += text));
  return agent;
}

export const CONSENT_PROMPT = /Type yes to allow, anything else to decline: /;
