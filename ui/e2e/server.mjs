// A tiny static server for the built page, on loopback only. Unknown paths get the page,
// as the shell's asset server does.
import { createServer } from 'node:http'
import { readFile } from 'node:fs/promises'
import { extname, join, normalize } from 'node:path'

const TYPES = {
  '.html': 'text/html',
  '.js': 'text/javascript',
  '.css': 'text/css',
  '.png': 'image/png',
}

export async function serveDist(root) {
  const server = createServer(async (req, res) => {
    let path = decodeURIComponent(new URL(req.url, 'http://127.0.0.1').pathname)
    if (path === '/' || path === '') path = '/index.html'
    const file = normalize(join(root, path))
    let body
    let type
    try {
      if (!file.startsWith(root)) throw new Error('outside')
      body = await readFile(file)
      type = TYPES[extname(file)] ?? 'application/octet-stream'
    } catch {
      body = await readFile(join(root, 'index.html'))
      type = 'text/html'
    }
    res.writeHead(200, { 'content-type': type })
    res.end(body)
  })
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve))
  return { url: `http://127.0.0.1:${server.address().port}`, close: () => new Promise((r) => server.close(r)) }
}
