/*
 * Looks up the desktop's fixed user-facing texts by row and language column in one constant table,
 * and builds the failed-start notification from two of its rows. A language index outside the
 * columns falls back to the first column, and the one-argument form uses the current UI language.
 */
#include "desktop/desktop_texts.h"

#include <fmt/format.h>

#include <array>

#include "core/ui_language.h"

namespace orvanto {
namespace {

using Texts = std::array<std::string_view, kUiLanguageCodes.size()>;

// Rows in the order of DesktopText; columns in the order of kUiLanguageCodes: zh, zh-Hant, en,
// ja, de, es, fr, ko, pt. The body's two places are the port and the error's text.
constexpr std::array<Texts, 3> kTexts = {{
    {"选择存储文件夹", "選擇儲存資料夾", "Choose storage folder", "保存先フォルダーを選択",
     "Speicherordner wählen", "Elegir la carpeta de copias", "Choisir le dossier de stockage",
     "저장 폴더 선택", "Escolher a pasta de armazenamento"},
    {"Orvanto 启动失败", "Orvanto 啟動失敗", "Orvanto failed to start",
     "Orvanto を起動できませんでした", "Orvanto konnte nicht starten", "Orvanto no pudo iniciarse",
     "Échec du démarrage d’Orvanto", "Orvanto를 시작하지 못했습니다", "Falha ao iniciar o Orvanto"},
    {"HTTP 服务无法启动(端口 {} 可能被占用): {}",
     "HTTP 服務無法啟動(連接埠 {} 可能被佔用): {}",
     "The HTTP service could not start (port {} may be in use): {}",
     "HTTP サービスを起動できませんでした(ポート {} が使用中の可能性があります): {}",
     "Der HTTP-Dienst konnte nicht starten (Port {} ist vielleicht belegt): {}",
     "No se pudo iniciar el servicio HTTP (puede que el puerto {} esté en uso): {}",
     "Le service HTTP n’a pas pu démarrer (le port {} est peut-être occupé) : {}",
     "HTTP 서비스를 시작하지 못했습니다(포트 {}이(가) 사용 중일 수 있음): {}",
     "Não foi possível iniciar o serviço HTTP (a porta {} pode estar em uso): {}"},
}};

}  // namespace

std::string_view desktop_text(DesktopText text, int language_index) {
  const Texts& row = kTexts[static_cast<std::size_t>(text)];
  // A negative or too large index, for example -1 or 9 with nine columns, takes column 0.
  if (language_index < 0 || static_cast<std::size_t>(language_index) >= row.size()) return row[0];
  return row[static_cast<std::size_t>(language_index)];
}

std::string_view desktop_text(DesktopText text) {
  return desktop_text(text, current_language_index());
}

NoticeTexts start_failed_notice(std::uint16_t port, std::string_view message, int language_index) {
  // The body is chosen by language at run time, so its format string goes through fmt::runtime;
  // port 8080 and the message fill its two places in that order.
  return {std::string(desktop_text(DesktopText::StartFailedTitle, language_index)),
          fmt::format(fmt::runtime(desktop_text(DesktopText::StartFailedBody, language_index)),
                      port, message)};
}

}  // namespace orvanto
