// Reads one JSON value per line on standard input: a string (an absolute URL) or
// {"input": ..., "base": ...}. Writes one line per input: the href Node's URL gives, or "failure".
'use strict';
const readline = require('readline');

const lines = readline.createInterface({ input: process.stdin, crlfDelay: Infinity });
lines.on('line', (line) => {
    if (line.length === 0)
        return;
    const item = JSON.parse(line);
    const input = typeof item === 'string' ? item : item.input;
    const base = typeof item === 'string' ? undefined : item.base;
    let out;
    try {
        out = new URL(input, base).href;
    } catch (e) {
        out = 'failure';
    }
    process.stdout.write(JSON.stringify(out) + '\n');
});
