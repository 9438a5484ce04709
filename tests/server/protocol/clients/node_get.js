// One GET with Node's own HTTP client and its strict parser, without an agent (a connection of
// its own): prints the status code and the body, or the parser's error code.
'use strict';
const http = require('http');
const [host, port, path] = process.argv.slice(2);
http.get({host, port, path, agent: false}, (res) => {
  let body = '';
  res.setEncoding('latin1');
  res.on('data', (chunk) => { body += chunk; });
  res.on('end', () => console.log(`${res.statusCode} ${JSON.stringify(body)}`));
}).on('error', (e) => {
  console.log(`error ${e.code || e.message}`);
  process.exitCode = 1;
});
