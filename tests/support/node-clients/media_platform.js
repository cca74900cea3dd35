// A stand-in for the platform's media library on 127.0.0.1, with busboy as an independent
// multipart parser. The first path segment picks the behaviour, so one server serves every case:
//   /created/...  201 {"id": <uuid>, "name", "type", "size"}
//   /numeric/...  200 {"id": 123}
//   /too-large/.. 413 {"message": "文件过大"}
//   /html/...     500 with an HTML page
//   /silent/...   reads the request, never answers
//   /slow/...     reads the body a few bytes at a time and never answers
// GET /log answers every parsed upload so far. Prints {"port": N} on its first output line.
'use strict';
const http = require('http');
const crypto = require('crypto');
const busboy = require('busboy');

const uploads = [];

function parseUpload(req, done) {
    const record = { path: req.url, authorization: req.headers.authorization || null, parts: [] };
    let parser;
    try {
        parser = busboy({ headers: req.headers, defParamCharset: 'utf8' });
    } catch (error) {
        record.error = String(error.message);
        uploads.push(record);
        req.resume();
        return done(record);
    }
    parser.on('file', (name, stream, info) => {
        const hash = crypto.createHash('sha256');
        let size = 0;
        stream.on('data', (chunk) => { size += chunk.length; hash.update(chunk); });
        stream.on('end', () => {
            record.parts.push({ name, filename: info.filename, mimeType: info.mimeType, size,
                                sha256: hash.digest('hex') });
        });
    });
    parser.on('field', (name) => record.parts.push({ name, field: true }));
    parser.on('error', (error) => { record.error = String(error.message); uploads.push(record); done(record); });
    parser.on('close', () => { uploads.push(record); done(record); });
    req.pipe(parser);
}

const server = http.createServer((req, res) => {
    if (req.method === 'GET' && req.url === '/log') {
        res.writeHead(200, { 'content-type': 'application/json' });
        return res.end(JSON.stringify(uploads));
    }
    const mode = req.url.split('/')[1];
    if (mode === 'slow') {
        req.pause();
        const timer = setInterval(() => { req.read(16); }, 200);
        req.on('close', () => clearInterval(timer));
        return;
    }
    parseUpload(req, (record) => {
        const file = record.parts.find((p) => !p.field);
        const json = (status, value) => {
            res.writeHead(status, { 'content-type': 'application/json' });
            res.end(JSON.stringify(value));
        };
        switch (mode) {
        case 'created':
            return json(201, { id: crypto.randomUUID(), name: file && file.filename, type: file && file.mimeType,
                               size: file && file.size });
        case 'numeric':
            return json(200, { id: 123 });
        case 'too-large':
            return json(413, { message: '文件过大' });
        case 'html':
            res.writeHead(500, { 'content-type': 'text/html' });
            return res.end('<html><body>Internal error</body></html>');
        case 'silent':
            return; // the connection stays open without an answer
        default:
            return json(404, { message: 'unknown mode' });
        }
    });
});
server.requestTimeout = 0;
server.listen(0, '127.0.0.1', () => {
    process.stdout.write(JSON.stringify({ port: server.address().port }) + '\n');
});
// Ends with its parent: the test closes our standard input.
process.stdin.resume();
process.stdin.on('end', () => process.exit(0));
