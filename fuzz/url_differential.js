// Differential of our URL parser against Node's URL over corpus folders.
// Usage: node fuzz/url_differential.js <url_print program> <corpus folder>...
// Prints each input where the two disagree and exits 1 if there is any.
'use strict';
const { execFileSync } = require('child_process');
const fs = require('fs');
const path = require('path');

const [printer, ...folders] = process.argv.slice(2);
if (!printer || folders.length === 0) {
    console.error('usage: node fuzz/url_differential.js <url_print> <corpus folder>...');
    process.exit(2);
}
const files = folders.flatMap((folder) => fs.existsSync(folder)
    ? fs.readdirSync(folder).map((name) => path.join(folder, name)).filter((f) => fs.statSync(f).isFile())
    : []);
let differences = 0;
let compared = 0;
for (let i = 0; i < files.length; i += 500) {
    const output = execFileSync(printer, files.slice(i, i + 500), { maxBuffer: 1 << 28 }).toString();
    for (const line of output.split('\n')) {
        if (!line)
            continue;
        const item = JSON.parse(line);
        let node;
        try {
            node = new URL(item.input, item.base).href;
        } catch (e) {
            node = 'failure';
        }
        compared += 1;
        if (node !== item.ours) {
            differences += 1;
            console.log(JSON.stringify({ file: item.file, input: item.input, base: item.base, ours: item.ours, node }));
        }
    }
}
console.error(`${compared} readings compared, ${differences} differences`);
process.exit(differences > 0 ? 1 : 0);
