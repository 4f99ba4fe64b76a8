// A reactive count that moves on every `periodMs` while the page is shown. Texts that say how long
// ago something happened ("5 min ago") read it, so they are worked out again as time passes and not
// only when their data changes. Nothing ticks while the window is hidden; showing it again counts
// at once.
import { onBeforeUnmount, onMounted, ref } from 'vue'

export function useRedrawClock(periodMs) {
  const ticks = ref(0)
  let timer = null

  const tick = () => {
    ticks.value += 1
  }
  const stop = () => {
    if (timer !== null) clearInterval(timer)
    timer = null
  }
  const follow = () => {
    if (document.hidden) {
      stop()
    } else if (timer === null) {
      tick()
      timer = setInterval(tick, periodMs)
    }
  }

  onMounted(() => {
    document.addEventListener('visibilitychange', follow)
    follow()
  })
  onBeforeUnmount(() => {
    stop()
    document.removeEventListener('visibilitychange', follow)
  })
  return ticks
}
