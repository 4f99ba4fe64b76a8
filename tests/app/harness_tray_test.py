"""The tray, its menu, the context menu and the error notification through the harness."""
import json
import os
import socket
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support"))
from harness import LiveHarness  # noqa: E402

HARNESS = os.environ["ORVANTO_HARNESS"]
ICONS = os.path.join(os.path.dirname(__file__), "..", "..", "icons")

# language -> (show_dashboard, hide text, show text, open_folder, quit, idle, error)
TEXTS = {
    "zh": ("打开主窗口", "隐藏悬浮窗", "显示悬浮窗", "打开备份文件夹", "退出", "Orvanto 待机", "Orvanto 出错"),
    "zh-Hant": ("開啟主視窗", "隱藏懸浮視窗", "顯示懸浮視窗", "開啟備份資料夾", "結束", "Orvanto 待機", "Orvanto 發生錯誤"),
    "en": ("Open main window", "Hide widget", "Show widget", "Open backup folder", "Quit", "Orvanto idle", "Orvanto error"),
    "ja": ("メインウインドウを開く", "ウィジェットを隠す", "ウィジェットを表示", "バックアップフォルダを開く", "終了",
           "Orvanto 待機中", "Orvanto エラー"),
    "de": ("Hauptfenster öffnen", "Widget ausblenden", "Widget einblenden", "Sicherungsordner öffnen", "Beenden",
           "Orvanto bereit", "Orvanto Fehler"),
    "es": ("Abrir la ventana principal", "Ocultar el widget", "Mostrar el widget", "Abrir la carpeta de copias",
           "Salir", "Orvanto en espera", "Error de Orvanto"),
    "fr": ("Ouvrir la fenêtre principale", "Masquer le widget", "Afficher le widget",
           "Ouvrir le dossier de sauvegarde", "Quitter", "Orvanto en veille", "Erreur Orvanto"),
    "ko": ("메인 창 열기", "위젯 숨기기", "위젯 표시", "백업 폴더 열기", "종료", "Orvanto 대기 중", "Orvanto 오류"),
    "pt": ("Abrir a janela principal", "Ocultar o widget", "Mostrar o widget", "Abrir a pasta de backup", "Sair",
           "Orvanto em espera", "Erro do Orvanto"),
}


def menu_of(language, shown=True):
    t = TEXTS[language]
    return [["show_dashboard", t[0]], ["toggle_bubble", t[1] if shown else t[2]], "-",
            ["open_folder", t[3]], "-", ["quit", t[4]]]


def system_language(lang):
    """The environment of a desktop whose only language setting is LANG (empty counts as unset)."""
    return {"LANG": lang, "LC_ALL": "", "LC_MESSAGES": ""}


def icon_size(name):
    return os.path.getsize(os.path.join(ICONS, name))


class Live(LiveHarness):
    """A running harness whose shell lines are read as they come."""

    def __init__(self, test, env=None, before_start=None):
        super().__init__(HARNESS, env=env)
        test.addCleanup(self.close)
        if before_start:
            before_start(self.home)
        self.start()

    def marker(self, name):
        """Lines produced until a marker command comes back: the shell handles input in order."""
        self.send({"invoke": "greet", "args": {"name": name}, "id": name})
        return self.until(lambda l: l.get("reply") == name)[:-1]

    def quit(self):
        self.send({"menu": "quit"})
        rest = self.until(lambda l: l.get("shell") == "exit")
        code = self.run.process.wait(timeout=30)
        log = self.run.process.stdout.read()
        return code, rest, log


def tray_ops(lines):
    return [l for l in lines if l.get("shell") == "tray"]


class TrayThroughHarness(unittest.TestCase):
    def test_menu_and_tooltip_in_each_language(self):
        live = Live(self, env=system_language("zh_CN.UTF-8"))
        start = live.until(lambda l: l.get("shell") == "ready")
        create = tray_ops(start)[0]
        self.assertEqual(create["op"], "create")
        self.assertEqual(create["id"], "orvanto-tray")
        self.assertEqual(create["tooltip"], "Orvanto 待机")
        self.assertEqual(create["menu"], menu_of("zh"))
        self.assertEqual(create["iconBytes"], icon_size("tray-normal.png"))
        for language in ["en", "zh-Hant", "ja", "de", "es", "fr", "ko", "pt", "zh"]:
            with self.subTest(language=language):
                live.send({"emit": "locale-changed", "payload": {"locale": "system", "effective": language}})
                ops = tray_ops(live.marker(language))
                self.assertEqual(ops, [{"shell": "tray", "op": "menu", "menu": menu_of(language)},
                                       {"shell": "tray", "op": "tooltip", "tooltip": TEXTS[language][5]}])
        code, _, _ = live.quit()
        self.assertEqual(code, 0)

    def test_menu_and_clicks(self):
        live = Live(self)
        live.until(lambda l: l.get("shell") == "ready")
        live.send({"emit": "locale-changed", "payload": {"locale": "de"}})
        live.marker("de")

        # Hiding from the menu turns the toggle to its show text.
        live.send({"menu": "toggle_bubble"})
        lines = live.marker("hidden")
        self.assertIn({"shell": "hide", "window": "main"}, lines)
        self.assertEqual(tray_ops(lines), [{"shell": "tray", "op": "menu", "menu": menu_of("de", shown=False)}])

        # A right click shows nothing; a left click places and shows the bubble.
        live.send({"tray": "right-click"})
        self.assertEqual(live.marker("right"), [])
        live.send({"tray": "click"})
        lines = live.marker("left")
        self.assertEqual([l for l in lines if l.get("shell") != "tray"],
                         [{"shell": "position", "window": "main", "x": 783.0, "y": 543.0},
                          {"shell": "show", "window": "main"}, {"shell": "unminimize", "window": "main"},
                          {"shell": "focus", "window": "main"}])
        self.assertEqual(tray_ops(lines), [{"shell": "tray", "op": "menu", "menu": menu_of("de")}])

        # The context menu: the same entries, over the calling window.
        live.send({"invoke": "show_context_menu", "window": "main", "id": "ctx"})
        lines = live.until(lambda l: l.get("reply") == "ctx")
        self.assertIn({"shell": "popup-menu", "window": "main", "items": menu_of("de")}, lines)
        self.assertEqual(lines[-1], {"reply": "ctx", "ok": True, "value": None})

        live.send({"menu": "show_dashboard"})
        self.assertEqual(live.marker("dashboard"),
                         [{"shell": "show", "window": "dashboard"}, {"shell": "focus", "window": "dashboard"},
                          {"shell": "unminimize", "window": "dashboard"},
                          {"shell": "emit", "to": "*", "event": "dashboard-refresh", "payload": None}])

        code, rest, log = live.quit()
        self.assertEqual(code, 0)
        self.assertEqual(rest[-1], {"shell": "exit", "code": 0})
        self.assertIn("已发送 goodbye", log)

    def test_failed_start_notifies_and_turns_the_tray_to_error(self):
        """The tray, the notification and the folder chooser speak the system's language from the
        start; the log and the forwarded records keep their own texts."""
        taken = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        taken.bind(("0.0.0.0", 8765))
        taken.listen(1)
        self.addCleanup(taken.close)
        cases = [
            ("en_US.UTF-8", "en", "Orvanto failed to start",
             r"^The HTTP service could not start \(port 8765 may be in use\): I/O error: .+",
             "Choose storage folder"),
            ("de_DE.UTF-8", "de", "Orvanto konnte nicht starten",
             r"^Der HTTP-Dienst konnte nicht starten \(Port 8765 ist vielleicht belegt\): I/O error: .+",
             "Speicherordner wählen"),
            ("zh_CN.UTF-8", "zh", "Orvanto 启动失败", r"^HTTP 服务无法启动\(端口 8765 可能被占用\): I/O error: .+",
             "选择存储文件夹"),
        ]
        for lang, language, title, body, chooser in cases:
            with self.subTest(lang=lang):
                collector = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
                collector.bind(("127.0.0.1", 0))
                collector.settimeout(10)
                self.addCleanup(collector.close)

                def forward_records(home):
                    settings = os.path.join(home, "log_collector.json")
                    with open(settings, "w") as f:
                        json.dump({"ip": "auto", "port": collector.getsockname()[1], "enabled": True}, f)
                    os.chmod(settings, 0o644)

                live = Live(self, env=system_language(lang), before_start=forward_records)

                lines = live.until(lambda l: l.get("shell") == "notify")
                create = tray_ops(lines)[0]
                self.assertEqual((create["op"], create["tooltip"], create["menu"]),
                                 ("create", TEXTS[language][5], menu_of(language)))
                notify = lines[-1]
                self.assertEqual(notify["title"], title)
                self.assertRegex(notify["body"], body)
                lines = live.until(lambda l: l.get("op") == "tooltip")
                self.assertEqual(tray_ops(lines),
                                 [{"shell": "tray", "op": "icon", "iconBytes": icon_size("tray-error.png")},
                                  {"shell": "tray", "op": "tooltip", "tooltip": TEXTS[language][6]}])

                live.send({"invoke": "select_storage_folder", "args": {}, "id": "pick"})
                pick = live.wait_for(lambda l: l.get("shell") == "pick-folder")
                self.assertEqual(pick["title"], chooser)
                live.send({"pick-folder": pick["id"], "path": None})
                live.wait_for(lambda l: l.get("reply") == "pick")

                live.send({"emit": "locale-changed", "payload": {"effective": "fr"}})
                self.assertEqual(tray_ops(live.marker("fr"))[-1],
                                 {"shell": "tray", "op": "tooltip", "tooltip": "Erreur Orvanto"})
                code, _, log = live.quit()
                self.assertEqual(code, 0)
                self.assertIn("Failed to start HTTP server: I/O error: ", log)
                records = []
                while not any(r.get("tag") == "notify" for r in records):
                    records.append(json.loads(collector.recvfrom(65536)[0]))
                notice = [r["msg"] for r in records if r.get("tag") == "notify"][0]
                self.assertRegex(notice, r"^Orvanto 启动失败: HTTP 服务无法启动\(端口 8765 可能被占用\): I/O error: .+")


if __name__ == "__main__":
    unittest.main(verbosity=2)
