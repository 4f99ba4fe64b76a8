// Page start-up: language, the language protocol, and the view for this window.
import { createApp } from 'vue'
import './style.css'
import Bubble from './components/Bubble.vue'
import Dashboard from './components/Dashboard.vue'
import { announceLocale, createUiI18n, initialLocale, listenLocaleChanges } from './i18n/locale.js'
import { isDashboardFragment } from './routing.js'

const i18n = createUiI18n(initialLocale())
// Listen first, then announce: the two requests reach the shell in this order. Neither is awaited.
listenLocaleChanges(i18n)
announceLocale(i18n)

const dashboard = isDashboardFragment(window.location.hash)
if (dashboard) document.body.setAttribute('data-window', 'dashboard')

createApp(dashboard ? Dashboard : Bubble)
  .use(i18n)
  .mount('#app')
