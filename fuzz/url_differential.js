// Differential of our URL parser against Node's URL over corpus folders.
// Usage: node fuzz/url_differential.js <url_print program> <corpus folder>...
// Prints each input where the two disagree and exits 1 if there is any, except where Node is known
// to depart from the URL Standard, or we knowingly do (listed below), which is counted and shown as
// expected.
'use strict';
const { execFileSync } = require('child_process');
const fs = require('fs');
const path = require('path');
// Node's own Punycode module (deprecated, but the reference here), without its warning.
process.noDeprecation = true;
const punycode = require('punycode');

const [printer, ...folders] = process.argv.slice(2);
if (!printer || folders.length === 0) {
    console.error('usage: node fuzz/url_differential.js <url_print> <corpus folder>...');
    process.exit(2);
}
const files = folders.flatMap((folder) => fs.existsSync(folder)
    ? fs.readdirSync(folder).map((name) => path.join(folder, name)).filter((f) => fs.statSync(f).isFile())
    : []);
// Our reading with a "?" for the empty query in front of the fragment (or at the end).
function withEmptyQuery(href) {
    const hash = href.indexOf('#');
    return hash < 0 ? href + '?' : href.slice(0, hash) + '?' + href.slice(hash);
}
const hasEmptyQuery = (href) => /\?(#|$)/.test(href) && href.indexOf('?') === href.search(/\?(#|$)/);
const specialSchemes = ['http:', 'https:', 'ws:', 'wss:', 'ftp:', 'file:'];
const isSpecial = (href) => specialSchemes.some((scheme) => href.toLowerCase().startsWith(scheme));
const hasOpaquePath = (href) => /^[a-zA-Z][a-zA-Z0-9+.-]*:(?!\/)/.test(href) && !isSpecial(href);

// The path of a serialised hierarchical URL (between its authority or scheme and its query).
function pathOf(href) {
    const rest = href.replace(/^[a-zA-Z][a-zA-Z0-9+.-]*:(\/\/[^/?#]*)?/, '');
    return rest.replace(/[?#].*$/, '');
}
const hostOf = (href) => (/^[a-zA-Z][a-zA-Z0-9+.-]*:\/\/(?:[^/?#@]*@)?([^/?#:]*)/.exec(href) ?? [])[1] ?? '';
// RFC 3986 remove_dot_segments over a path that begins with "/".
function withoutDotSegments(p) {
    const out = [];
    const segments = p.split('/').slice(1);
    segments.forEach((segment, i) => {
        const last = i === segments.length - 1;
        if (segment === '.' || segment === '..') {
            if (segment === '..' && out.length > 0)
                out.pop();
            if (last)
                out.push('');
        } else {
            out.push(segment);
        }
    });
    return '/' + out.join('/');
}
const hasDotSegment = (p) => /\/\.\.?(\/|$)/.test(p);
// Whether a text holds a double-dot segment in any of its spellings ("..", ".%2e", "%2e.", "%2e%2e").
const spellsDoubleDot = (text) => /(\.|%2e)(\.|%2e)/i.test(text);
// Whether Node reads the input as an absolute URL of its own, without a base.
function isAbsoluteForNode(input) {
    try {
        new URL(input);
        return true;
    } catch (e) {
        return false;
    }
}
// A first path segment of a file: base that starts like a drive letter but is longer ("C:x").
const driveLike = (base) => /^file:\/\/([^/?#]*)\/([a-zA-Z][:|][^/?#]+)/.exec(base ?? '');

// Where Node's URL departs from the URL Standard; each takes one reading and Node's href ("failure"
// when Node refused it).
const knownDepartures = [
    {
        // A reference without a query of its own ("" or "#f") keeps the base's query, also an
        // empty one; Node drops an empty query.
        name: 'empty query kept from the base',
        applies: (item, node) => item.base !== undefined && !hasOpaquePath(item.base) && hasEmptyQuery(item.base)
            && item.ours === withEmptyQuery(node),
    },
    {
        // "/.." at the root of a non-special URL leaves the path "/"; Node leaves it empty. So it
        // does for "%2e" spellings of the double dot (".%2e", "%2E%2e").
        name: '/.. at a non-special root',
        applies: (item, node) => spellsDoubleDot(item.input) && !isSpecial(item.ours)
            && /^[a-zA-Z][a-zA-Z0-9+.-]*:(\/\/[^/?#]*)?\/([?#].*)?$/.test(item.ours)
            && item.ours.replace(/^([a-zA-Z][a-zA-Z0-9+.-]*:(\/\/[^/?#]*)?)\//, '$1') === node,
    },
    {
        // A fragment-only reference against an opaque-path base with an empty query keeps that
        // query; Node drops it.
        name: 'a relative reference against an opaque-path base',
        applies: (item, node) => item.base !== undefined && hasOpaquePath(item.base) && hasEmptyQuery(item.base)
            && item.ours === withEmptyQuery(node),
    },
    {
        // Only a fragment-only reference resolves against a base with an opaque path ("sc:x");
        // Node resolves any reference as if the path were hierarchical, and reads a "/" in the
        // opaque path ("sc:a/b") as a separator of segments that dot segments then remove. Every
        // reading Node makes of a relative reference there, whatever it is, is its own.
        name: 'a path against an opaque-path base',
        applies: (item, node) => item.base !== undefined && hasOpaquePath(item.base) && item.ours === 'failure'
            && node !== 'failure' && !item.input.replace(/^[\t\n\r ]+/, '').startsWith('#')
            && !isAbsoluteForNode(item.input) && node.startsWith(item.base.replace(/:.*$/s, ':')),
    },
    {
        // Against a file: base whose first segment only starts like a drive letter ("C:x"), that
        // segment goes like any other; Node keeps it as if it were a drive letter. So it does
        // without a base, where a double dot (in any spelling) removes such a first segment: Node
        // keeps it, and what follows differs too (a later "c|" is no first segment to Node, so it
        // is no drive letter either).
        name: 'a file: path that looks like a drive letter',
        applies: (item, node) => {
            if (item.base === undefined) {
                const m = spellsDoubleDot(item.input) ? driveLike(node) : null;
                const root = m ? `file://${m[1]}/` : undefined;
                const kept = m ? root + m[2] + '/' : undefined;
                return m !== null && item.ours.startsWith(root)
                    && (!item.ours.startsWith(kept) || item.ours === root + node.slice(kept.length));
            }
            const m = driveLike(item.base);
            const root = m ? `file://${m[1]}/` : undefined;
            return m !== null && item.ours.startsWith(root) && node === root + m[2] + '/' + item.ours.slice(root.length);
        },
    },
    {
        // After a path segment that begins with "." without being a dot segment (".b"), Node
        // keeps the "." and ".." segments that follow as written; the Standard removes them.
        name: 'dot segments kept after a segment beginning with "."',
        applies: (item, node) => node !== 'failure' && item.ours !== 'failure' && hasDotSegment(pathOf(node))
            && /\/\.[^./]/.test(pathOf(node))
            && node.replace(pathOf(node), withoutDotSegments(pathOf(node))) === item.ours,
    },
    {
        // A Punycode label that decodes to ASCII alone is an error; Node takes it.
        name: 'a Punycode label of ASCII alone',
        applies: (item, node) => item.ours === 'failure' && node !== 'failure'
            && hostOf(node).split('.').some((label) => {
                if (!label.startsWith('xn--'))
                    return false;
                try {
                    return /^[\x00-\x7f]*$/.test(punycode.decode(label.slice(4)));
                } catch (e) {
                    return false;
                }
            }),
    },
    {
        // A Punycode label whose delimiter comes first ("xn---abc") reads that "-" as a digit
        // (RFC 3492), which makes it invalid; Node takes it.
        name: 'a Punycode label beginning with its delimiter',
        applies: (item, node) => item.ours === 'failure' && node !== 'failure'
            && /^[a-zA-Z][a-zA-Z0-9+.-]*:\/\/([^/?#@]*@)?([^/?#:]*\.)?xn---/.test(node),
    },
    {
        // Ours, not Node's: libidn2 checks labels under IDNA2008, which leaves out the symbols
        // (emoji among them) that UTS 46 keeps, so a host holding one is refused in any spelling.
        name: 'a symbol IDNA2008 leaves out (our departure)',
        applies: (item, node) => item.ours === 'failure' && node !== 'failure'
            && hostOf(node).split('.').some((label) => {
                if (!label.startsWith('xn--'))
                    return false;
                try {
                    return /\p{Extended_Pictographic}/u.test(punycode.decode(label.slice(4)));
                } catch (e) {
                    return false;
                }
            }),
    },
];
let differences = 0;
let expected = 0;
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
        if (node === item.ours)
            continue;
        const known = knownDepartures.find((departure) => departure.applies(item, node));
        const shown = JSON.stringify({ file: item.file, input: item.input, base: item.base, ours: item.ours, node });
        if (known) {
            expected += 1;
            console.log(`expected (${known.name}): ${shown}`);
        } else {
            differences += 1;
            console.log(shown);
        }
    }
}
console.error(`${compared} readings compared, ${expected} known departures of Node, ${differences} differences`);
process.exit(differences > 0 ? 1 : 0);
