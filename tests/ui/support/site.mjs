// The product web site as the development server talks to it, on 127.0.0.1: the newest version
// at "/api/v1/latest" and the support endpoint "/api/v1/support", each with a scripted answer and
// delay, the support bodies received, and the download page "/scarica". Closing its port makes
// the reachability check answer offline; reopening it on the same port, online again.
import http from 'node:http';

const answer = (status, body, delay = 0) => ({ status, body: typeof body === 'string' ? body : JSON.stringify(body), delay });

export async function startSite() {
  const scripted = {
    latest: answer(200, { version: '0.5.1' }),
    support: answer(200, { ok: true }),
  };
  const supportBodies = [];
  let latestRequests = 0;

  const reply = (response, { status, body, delay }) => {
    const send = () => {
      if (response.destroyed) return;
      response.writeHead(status, { 'content-type': 'application/json' });
      response.end(body);
    };
    if (delay) setTimeout(send, delay);
    else send();
  };

  const server = http.createServer((request, response) => {
    let body = '';
    request.setEncoding('utf8');
    request.on('data', (chunk) => (body += chunk));
    request.on('end', () => {
      if (request.method === 'GET' && request.url === '/api/v1/latest') {
        latestRequests += 1;
        reply(response, scripted.latest);
      } else if (request.method === 'POST' && request.url === '/api/v1/support') {
        supportBodies.push(body);
        reply(response, scripted.support);
      } else if (request.method === 'GET' && request.url === '/scarica') {
        response.writeHead(200, { 'content-type': 'text/html; charset=utf-8' });
        response.end('<!DOCTYPE html><title>Scarica Vireta</title><p>Scarica Vireta</p>');
      } else {
        response.writeHead(404, { 'content-type': 'application/json' });
        response.end('{"error":"not found"}');
      }
    });
  });
  const listen = (port) =>
    new Promise((resolve, reject) => {
      server.once('error', reject);
      server.listen(port, '127.0.0.1', () => {
        server.off('error', reject);
        resolve(server.address().port);
      });
    });
  const port = await listen(0);

  return {
    port,
    url: `http://127.0.0.1:${port}`,
    // status, body (an object is sent as JSON, a text as it is), delay in ms.
    answerLatest(status, body, delay) {
      scripted.latest = answer(status, body, delay);
    },
    answerSupport(status, body, delay) {
      scripted.support = answer(status, body, delay);
    },
    latestRequests: () => latestRequests,
    // The support bodies received, parsed, in arrival order.
    supportBodies: () => supportBodies.map((text) => JSON.parse(text)),
    get listening() {
      return server.listening;
    },
    // Closes the port (connections too), so a connect is refused: the computer is offline.
    async close() {
      if (!server.listening) return;
      const closed = new Promise((resolve) => server.close(resolve));
      server.closeAllConnections();
      await closed;
    },
    // Listens again on the same port: the computer is online.
    async reopen() {
      if (!server.listening) await listen(port);
    },
  };
}
