// Reads Mermaid texts with Mermaid's own parser: `node mermaid_parse.js <mermaid.min.js>`.
// Each line on stdin is one text as a JSON string; each answer is one line of JSON on stdout:
// {"ok": true, "nodes": {id: label}, "subgraphs": [[id, title, [node ids]]], "edges": [[from, to, label]]}
// or {"ok": false, "error": text}.
'use strict';
const fs = require('fs');
const readline = require('readline');
const vm = require('vm');

// The bundle is made for a browser. Loading it needs a window; its DOMPurify needs a document, and finding
// no DOM implementation in this one it leaves the labels as they are.
const window = {
  console: new console.Console(process.stderr),
  setTimeout, clearTimeout, setInterval, clearInterval, queueMicrotask,
  document: {nodeType: 9, createElement: () => ({})},
  Element: class Element {},
  addEventListener: () => {},
};
window.window = window.self = window.globalThis = window;
vm.createContext(window);
vm.runInContext(fs.readFileSync(process.argv[2], 'utf8'), window, {filename: 'mermaid.min.js'});
const mermaid = window.mermaid;
mermaid.initialize({startOnLoad: false});

// The parser keeps entity codes (#quot;, #35;) as markers that rendering turns into HTML entities;
// decoded here to the characters a browser shows.
const namedEntities = {quot: '"', amp: '&', lt: '<', gt: '>'};
function shown(text) {
  return String(text ?? '')
    .replace(/ﬂ°°(\d+)¶ß/g, (_, code) => String.fromCodePoint(Number(code)))
    .replace(/ﬂ°(\w+)¶ß/g, (marker, name) => namedEntities[name] ?? marker);
}

async function read(text) {
  try {
    await mermaid.parse(text);
    const {db} = await mermaid.mermaidAPI.getDiagramFromText(text);
    return {
      ok: true,
      nodes: Object.fromEntries([...db.getVertices().values()].map((vertex) => [vertex.id, shown(vertex.text)])),
      subgraphs: db.getSubGraphs().map((subgraph) => [subgraph.id, shown(subgraph.title), subgraph.nodes]),
      edges: db.getEdges().map((edge) => [edge.start, edge.end, shown(edge.text)]),
    };
  } catch (error) {
    return {ok: false, error: String(error?.message ?? error)};
  }
}

(async () => {
  for await (const line of readline.createInterface({input: process.stdin})) {
    process.stdout.write(JSON.stringify(await read(JSON.parse(line))) + '\n');
  }
})();
