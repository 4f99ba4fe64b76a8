// The dashboard's backend for the memory benchmarks, inside the page: a recent list of new items
// per reload and a distinct JPEG data URL per thumbnail, so no thumbnail crosses a debugging or
// driving channel that could keep it. Options come from window.__benchOptions, set before this
// script runs: { photoBase64, items, pad }.
(function () {
  const { photoBase64, items, pad } = window.__benchOptions
  const photo = atob(photoBase64)
  let asked = 0
  window.__bench = { batch: 0, asked: () => asked }
  // A valid JPEG made unique by a comment segment right after its start marker.
  const thumbnail = (n) => {
    const text = `thumb ${n} `.repeat(Math.ceil(pad / 8)).slice(0, pad)
    const segment = '\xff\xfe' + String.fromCharCode((pad + 2) >> 8, (pad + 2) & 0xff) + text
    return 'data:image/jpeg;base64,' + btoa(photo.slice(0, 2) + segment + photo.slice(2))
  }
  const recent = () => {
    const now = Date.now()
    const b = window.__bench.batch
    return Array.from({ length: items }, (_, i) => ({
      assetId: `r${b}-${i}`, name: `IMG_${b}_${i}.JPG`, clientName: 'Pixel 8', size: 2000000 + i, receivedMs: now - i * 1000,
    }))
  }
  const answer = (m) => {
    switch (m.cmd) {
      case 'get_config':
        return { deviceName: 'Bench PC', storagePath: '/srv/photos', folderMode: 'album', autoStart: false }
      case 'get_storage_stats':
        return { totalFiles: 100000, totalSize: 2e11 }
      case 'get_local_info':
        return { port: 8765, ips: ['192.168.1.20'] }
      case 'get_pairing_qr':
        return { svg: '<svg xmlns="http://www.w3.org/2000/svg" width="232" height="232"></svg>', payload: '{}' }
      case 'recent_received':
        return recent()
      case 'thumb_data_url':
        return thumbnail(++asked)
      default:
        return null
    }
  }
  window.__shellMock = {
    postMessage(text) {
      const m = JSON.parse(text)
      return Promise.resolve(JSON.stringify({ ok: true, v: m.k === 'invoke' ? answer(m) : null }))
    },
  }
  try {
    localStorage.setItem('recent-view', 'list')
  } catch {
    // The list view is only the benchmark's choice.
  }
})()
