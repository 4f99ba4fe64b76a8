// The nine message tables, keyed by interface language code.
import zh from './zh.js'
import zhHant from './zh-Hant.js'
import en from './en.js'
import ja from './ja.js'
import de from './de.js'
import es from './es.js'
import fr from './fr.js'
import ko from './ko.js'
import pt from './pt.js'

export default { zh, 'zh-Hant': zhHant, en, ja, de, es, fr, ko, pt }
