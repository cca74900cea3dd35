// The reference for the endpoint benchmark: an MCP server on the official TypeScript SDK serving
// the same catalogue over Streamable HTTP in the SDK's stateless JSON mode (a server and transport
// per request, as the SDK requires without sessions). Prints its port on the first line of
// standard output and serves until killed.
//   node mcp_reference_server.mjs <node tools folder> <catalogue.json>
import { createRequire } from 'node:module';
import { readFileSync } from 'node:fs';
import { createServer } from 'node:http';
import { join } from 'node:path';

const [, , nodeTools, cataloguePath] = process.argv;
const require = createRequire(join(nodeTools, 'package.json'));
const { Server } = require('@modelcontextprotocol/sdk/server/index.js');
const { StreamableHTTPServerTransport } = require('@modelcontextprotocol/sdk/server/streamableHttp.js');
const { ListToolsRequestSchema } = require('@modelcontextprotocol/sdk/types.js');

const tools = JSON.parse(readFileSync(cataloguePath, 'utf8'));
const instructions = 'For automation scripts, read get_automation_schema first.';

function makeServer() {
    const server = new Server({ name: 'reference', version: '0.2.0' }, { capabilities: { tools: {} }, instructions });
    server.setRequestHandler(ListToolsRequestSchema, async () => ({ tools }));
    return server;
}

const http = createServer(async (req, res) => {
    const chunks = [];
    for await (const chunk of req)
        chunks.push(chunk);
    let body;
    try {
        body = JSON.parse(Buffer.concat(chunks).toString('utf8'));
    } catch {
        res.writeHead(400).end();
        return;
    }
    const server = makeServer();
    const transport = new StreamableHTTPServerTransport({ sessionIdGenerator: undefined, enableJsonResponse: true });
    res.on('close', () => {
        transport.close();
        server.close();
    });
    await server.connect(transport);
    await transport.handleRequest(req, res, body);
});
http.keepAliveTimeout = 30_000;
http.listen(0, '127.0.0.1', () => process.stdout.write(`${http.address().port}\n`));
