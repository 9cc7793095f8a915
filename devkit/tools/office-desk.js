// The office desk of office.js and versus.js: three xterms of 10-11 px text
// on an X display, and two minutes of scripted office work on them.
//
// The sequence, in seconds:
//   0-20 typing in a terminal (8 characters a second)
//   20-40 scrolling a long page, a line at a time and a page at a time
//   40-55 switching between the three windows every 3 s
//   55-85 a 480x270 video-like window (a moving zone plate) while typing
//   85-100 a command's output scrolling in the terminal
//   100-120 typing again
import { execFileSync, spawn } from 'node:child_process';

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

const started = [];
function run(display, cmd, args) {
  const proc = spawn(cmd, args, { stdio: 'ignore', env: { ...process.env, DISPLAY: display } });
  started.push(proc);
  return proc;
}
export const xdotool = (display, ...args) => execFileSync('xdotool', args, { env: { ...process.env, DISPLAY: display }, encoding: 'utf8' }).trim();

// An xterm with a title to find it by; its window id once mapped.
function terminal(display, title, geometry, px, script) {
  run(display, 'xterm', ['-title', title, '-geometry', geometry, '-fa', `DejaVu Sans Mono:pixelsize=${px}`, '-bg', 'white', '-fg', 'black', '+sb', '-e', 'sh', '-c', script]);
  return xdotool(display, 'search', '--sync', '--name', `^${title}$`).split('\n')[0];
}

// The three windows, each with its X window id; `stop` ends them.
export function openDesk(display) {
  const win = {
    notes: terminal(display, 'office-notes', '130x40+1000+60', 11, 'fmt -w 120 /usr/share/common-licenses/GPL-3 | head -38; exec sleep 600'),
    page: terminal(display, 'office-page', '150x70+500+200', 10, 'exec less /usr/share/common-licenses/GPL-3'),
    shell: terminal(display, 'office-shell', '160x60+20+20', 10, 'exec bash --norc -i'),
  };
  return { win, stop: () => started.splice(0).forEach((proc) => proc.kill()) };
}

const TEXT = 'The quarterly figures are attached; please check the totals in column F before Friday. ';

export async function officeWork(display, win, mark) {
  const focus = (w) => (xdotool(display, 'windowraise', w), xdotool(display, 'windowfocus', w));
  // xdotool waits half the delay after each press and each release: 8 a second.
  const type = (text) => xdotool(display, 'type', '--delay', '250', text);
  mark('typing');
  focus(win.shell);
  type(TEXT.repeat(2).slice(0, 160));
  mark('scrolling');
  focus(win.page);
  for (let i = 0; i < 20; i++) {
    xdotool(display, 'key', '--delay', '100', ...Array(5).fill('Down'));
    xdotool(display, 'key', 'Next');
    await sleep(400);
  }
  mark('switching');
  for (let i = 0; i < 5; i++) {
    for (const w of [win.shell, win.notes, win.page]) {
      focus(w);
      await sleep(1000);
    }
  }
  mark('video');
  const video = run(display, 'gst-launch-1.0', ['-q', 'videotestsrc', 'pattern=zone-plate', 'kx2=20', 'ky2=20', 'kt=1', '!', 'video/x-raw,width=480,height=270,framerate=30/1', '!', 'ximagesink']);
  focus(win.shell);
  type(TEXT.repeat(3).slice(0, 240));
  video.kill();
  mark('output');
  type(' ; ls -lR /usr/share/doc | head -4000 | perl -pe "select(undef,undef,undef,0.003)"\n');
  await sleep(15_000);
  mark('typing again');
  type(TEXT.repeat(2).slice(0, 160));
}

