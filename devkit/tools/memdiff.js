// Compares two samples that `soak.js --samples DIR` kept (DIR/NNN-action),
// usually at equal phases of the soak's round: the agent's resident memory
// by kind of mapping (glibc's main heap and arenas, thread stacks, other
// anonymous mappings, each library), the mappings that grew most, and
// glibc's heap as malloc_info saw it (in use and free, per arena). Given
// only DIR, prints a line per sample instead, and with --cycle N the RSS
// growth per hour between samples N apart (the same point of the round:
// 12 for the soak's round of 24 minutes at an action every 2).
//   node devkit/tools/memdiff.js DIR/014-drop DIR/026-drop
//   node devkit/tools/memdiff.js DIR [--cycle 12]
import { existsSync, readFileSync, readdirSync, statSync } from 'node:fs';
import { basename } from 'node:path';

const ARENA = 64 << 20; // a glibc arena reserves this much, aligned to it

// The mappings of an smaps file: range, permissions, name and KiB counts.
function mappings(file) {
  const list = [];
  for (const line of readFileSync(file, 'utf8').split('\n')) {
    const head = line.match(/^([0-9a-f]+)-([0-9a-f]+) (\S+) \S+ \S+ \S+\s*(.*)$/);
    if (head) {
      list.push({ start: BigInt(`0x${head[1]}`), end: BigInt(`0x${head[2]}`), perms: head[3], name: head[4], kib: {} });
      continue;
    }
    const field = line.match(/^(\w+):\s+(\d+) kB$/);
    if (field && list.length) list.at(-1).kib[field[1]] = Number(field[2]);
  }
  return list;
}

// What a mapping is. An anonymous read-write mapping just above a guard
// page is a thread's stack; one that starts on a 64 MiB boundary and, with
// the reserve after it, spans 64 MiB is a glibc arena.
function classify(list) {
  list.forEach((m, i) => {
    const size = m.end - m.start;
    const below = list[i - 1], above = list[i + 1];
    if (m.name.startsWith('/')) m.kind = basename(m.name);
    else if (m.name) m.kind = m.name;
    else if (m.perms === '---p') m.kind = 'anon reserve';
    else if (m.start % BigInt(ARENA) === 0n && above?.perms === '---p' && above.start === m.end && above.end - m.start === BigInt(ARENA)) m.kind = 'glibc arena';
    else if (m.start % BigInt(ARENA) === 0n && size === BigInt(ARENA)) m.kind = 'glibc arena';
    else if (below?.perms === '---p' && below.end === m.start && !below.name && below.end - below.start <= 65536n) m.kind = 'thread stack';
    else m.kind = 'anon other';
  });
  return list;
}

const mib = (kib) => (kib / 1024).toFixed(1).padStart(7);
const signed = (kib) => `${kib >= 0 ? '+' : ''}${(kib / 1024).toFixed(1)}`.padStart(7);

function byKind(list) {
  const kinds = new Map();
  for (const m of list) {
    const k = kinds.get(m.kind) ?? { rss: 0, count: 0 };
    k.rss += m.kib.Rss ?? 0;
    k.count++;
    kinds.set(m.kind, k);
  }
  return kinds;
}

// glibc's view: per arena the bytes it holds from the system and how many
// of them are free; and the chunks it mapped on their own.
function mallocInfo(file) {
  if (!existsSync(file)) return null;
  const xml = readFileSync(file, 'utf8');
  const heaps = [...xml.matchAll(/<heap nr="(\d+)">([^]*?)<\/heap>/g)].map(([, nr, body]) => {
    const total = (type) => Number(body.match(new RegExp(`<total type="${type}" count="\\d+" size="(\\d+)"`))?.[1] ?? 0);
    const system = Number(body.match(/<system type="current" size="(\d+)"/)[1]);
    return { nr, system, free: total('fast') + total('rest') };
  });
  const mmap = xml.match(/<\/heap>\s*<total type="fast"[^]*?<total type="mmap" count="(\d+)" size="(\d+)"/);
  return { heaps, mmapCount: Number(mmap?.[1] ?? 0), mmapBytes: Number(mmap?.[2] ?? 0) };
}

const sum = (info, f) => info.heaps.reduce((s, h) => s + f(h), 0) / 1024;

// A line per sample of DIR: RSS, threads, mappings, and the parts of RSS
// that matter most, with glibc's figures.
function table(dir, cycle) {
  console.log('sample              RSS  threads  maps  arenas(RSS)  stacks  anon other  libs  | malloc: held  free  mapped');
  const names = readdirSync(dir).filter((f) => f.endsWith('.smaps')).map((f) => f.slice(0, -'.smaps'.length)).sort();
  const rows = [];
  for (const name of names) {
    const list = classify(mappings(`${dir}/${name}.smaps`));
    const rss = (pick) => list.filter(pick).reduce((sum, m) => sum + (m.kib.Rss ?? 0), 0);
    const threads = readFileSync(`${dir}/${name}.status`, 'utf8').match(/^Threads:\s+(\d+)/m)[1];
    const info = mallocInfo(`${dir}/${name}.malloc.xml`);
    const glibc = info ? `${mib(sum(info, (h) => h.system))} ${mib(sum(info, (h) => h.free))} ${mib(info.mmapBytes / 1024)}` : '';
    rows.push({ name, kib: rss(() => true), at: statSync(`${dir}/${name}.smaps`).mtimeMs });
    console.log(`${name.padEnd(18)} ${mib(rss(() => true))} ${threads.padStart(6)} ${String(list.length).padStart(6)}  ${mib(rss((m) => m.kind === 'glibc arena' || m.kind === '[heap]'))}    ${mib(rss((m) => m.kind === 'thread stack'))} ${mib(rss((m) => m.kind === 'anon other'))}   ${mib(rss((m) => m.name.startsWith('/')))}  | ${glibc}`);
  }
  if (!cycle) return;
  console.log(`\nRSS growth between samples ${cycle} apart (the same point of the round)`);
  for (let i = 1; i + cycle < rows.length; i++) {
    const [x, y] = [rows[i], rows[i + cycle]];
    const perHour = ((y.kib - x.kib) / 1024) * (3_600_000 / (y.at - x.at));
    console.log(`${x.name} ${mib(x.kib)} -> ${y.name} ${mib(y.kib)} MiB over ${((y.at - x.at) / 60_000).toFixed(1)} min: ${perHour.toFixed(1)} MiB/h`);
  }
}

function main(args) {
  const at = args.indexOf('--cycle');
  const cycle = at < 0 ? 0 : Number(args.splice(at, 2)[1]);
  const [a, b] = args;
  if (a && !b) return table(a, cycle);
  if (!a || !b) throw new Error('usage: memdiff.js SAMPLE_A SAMPLE_B (DIR/NNN-action, without a suffix) | memdiff.js DIR');
  const [ma, mb] = [a, b].map((s) => classify(mappings(`${s}.smaps`)));
  const [ka, kb] = [ma, mb].map(byKind);
  const total = (list) => list.reduce((sum, m) => sum + (m.kib.Rss ?? 0), 0);
  console.log(`RSS ${mib(total(ma))} -> ${mib(total(mb))} MiB (${signed(total(mb) - total(ma))}); mappings ${ma.length} -> ${mb.length}`);
  console.log('\nkind                          RSS A    RSS B   change  mappings');
  const kinds = [...new Set([...ka.keys(), ...kb.keys()])];
  const change = (k) => (kb.get(k)?.rss ?? 0) - (ka.get(k)?.rss ?? 0);
  kinds.sort((x, y) => Math.abs(change(y)) - Math.abs(change(x)));
  for (const k of kinds.slice(0, 14)) {
    const [x, y] = [ka.get(k) ?? { rss: 0, count: 0 }, kb.get(k) ?? { rss: 0, count: 0 }];
    console.log(`${k.slice(0, 28).padEnd(28)} ${mib(x.rss)}  ${mib(y.rss)}  ${signed(y.rss - x.rss)}  ${x.count} -> ${y.count}`);
  }
  const before = new Map(ma.map((m) => [m.start, m]));
  const grown = mb.map((m) => ({ m, d: (m.kib.Rss ?? 0) - (before.get(m.start)?.kib.Rss ?? 0), fresh: !before.has(m.start) }))
    .filter(({ d }) => d !== 0).sort((x, y) => y.d - x.d).slice(0, 10);
  console.log('\nmappings that grew most (B against the mapping at the same address in A)');
  for (const { m, d, fresh } of grown) {
    console.log(`${m.start.toString(16).padStart(12)} ${mib(Number(m.end - m.start) / 1024)} MiB ${m.kind.padEnd(16)} ${signed(d)} MiB${fresh ? ' (new)' : ''}`);
  }
  const [ia, ib] = [a, b].map((s) => mallocInfo(`${s}.malloc.xml`));
  if (!ia || !ib) return;
  console.log('\nmalloc_info          held by arenas   free in them   in use   mapped chunks');
  for (const [name, info] of [['A', ia], ['B', ib]]) {
    console.log(`${name} (${String(info.heaps.length).padStart(2)} arenas)      ${mib(sum(info, (h) => h.system))}       ${mib(sum(info, (h) => h.free))}    ${mib(sum(info, (h) => h.system - h.free))}   ${mib(info.mmapBytes / 1024)} (${info.mmapCount})`);
  }
}

main(process.argv.slice(2));
