// Drives the agent gateway's "/mcp" endpoint with the official MCP TypeScript SDK client and prints
// one JSON report on standard output. Usage:
//   MCP_TOKEN=<bearer token> node mcp-client-check.mjs <current|1.12> <endpoint URL>
// Every HTTP exchange is logged (method, JSON-RPC method, status, version header) so the caller can
// check what the SDK sent as well as what it made of the answers. With "current" the report also
// holds the result of compiling every tool's inputSchema with ajv.
import Ajv from 'ajv';
import addFormats from 'ajv-formats';

const [, , flavour, url] = process.argv;
const token = process.env.MCP_TOKEN ?? '';
const sdk = flavour === '1.12' ? 'mcp-sdk-1-12' : '@modelcontextprotocol/sdk';
const { Client } = await import(`${sdk}/client/index.js`);
const { StreamableHTTPClientTransport } = await import(`${sdk}/client/streamableHttp.js`);

const exchanges = [];
const realFetch = globalThis.fetch;
globalThis.fetch = async (input, init = {}) => {
    const headers = new Headers(init.headers);
    let rpcMethod = null;
    if (typeof init.body === 'string') {
        try {
            rpcMethod = JSON.parse(init.body).method ?? null;
        } catch {
            rpcMethod = '(unparsed)';
        }
    }
    const response = await realFetch(input, init);
    const entry = {
        method: init.method ?? 'GET',
        rpcMethod,
        status: response.status,
        versionHeader: headers.get('mcp-protocol-version'),
        allow: response.headers.get('allow'),
    };
    if (rpcMethod === 'initialize')
        entry.askedVersion = JSON.parse(init.body).params?.protocolVersion ?? null;
    exchanges.push(entry);
    return response;
};

// Above the relay's 180 s deadline, so a slow desktop answers with unknown_result rather than the
// client giving up first.
const callOptions = { timeout: 200_000 };

const report = { sdk: flavour };
const transport = new StreamableHTTPClientTransport(new URL(url), {
    requestInit: { headers: { Authorization: `Bearer ${token}` } },
});
const client = new Client({ name: 'vellumkite-peer-test', version: '1.0.0' });
await client.connect(transport, callOptions);
report.serverVersion = client.getServerVersion();
report.instructions = client.getInstructions();

const listed = await client.listTools(undefined, callOptions);
report.tools = listed.tools.map((tool) => tool.name);

if (flavour !== '1.12') {
    const ajv = new Ajv({ strict: true, allErrors: true });
    addFormats(ajv);
    report.schemaErrors = [];
    for (const tool of listed.tools) {
        try {
            ajv.compile(tool.inputSchema);
        } catch (error) {
            report.schemaErrors.push(`${tool.name}: ${error.message}`);
        }
    }
}

report.listAccounts = await client.callTool({ name: 'list_accounts', arguments: { search: 'shop' } }, undefined, callOptions);
report.screenshot = await client.callTool(
    { name: 'browser_screenshot', arguments: { sessionId: '6f1c2a34-5b6d-4e7f-8a9b-0c1d2e3f4a5b' } },
    undefined,
    callOptions,
);
report.failure = await client.callTool(
    { name: 'stop_account', arguments: { accountId: '6f1c2a34-5b6d-4e7f-8a9b-0c1d2e3f4a5b' } },
    undefined,
    callOptions,
);
try {
    await client.callTool({ name: 'browser_tabs', arguments: { action: 'close', accountId: '6f1c2a34-5b6d-4e7f-8a9b-0c1d2e3f4a5b' } }, undefined, callOptions);
    report.invalid = 'accepted';
} catch (error) {
    report.invalid = { code: error.code, message: error.message };
}
report.ping = await client.ping(callOptions);
await client.close();

report.exchanges = exchanges;
process.stdout.write(JSON.stringify(report) + '\n');
