// Runs a job at once, then at most once more per window of `windowMs` in which further
// requests arrived: the dashboard's reload of the recent list during a transfer.

export function createThrottle(job, windowMs) {
  let timer = null
  let again = false

  function request() {
    if (timer !== null) {
      again = true
      return
    }
    job()
    timer = setTimeout(() => {
      timer = null
      if (again) {
        again = false
        request()
      }
    }, windowMs)
  }

  function cancel() {
    if (timer !== null) clearTimeout(timer)
    timer = null
    again = false
  }

  return { request, cancel }
}
