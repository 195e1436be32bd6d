/*
 * Picks a set of tray labels for a language text from a table held in memory. The table is a
 * function-local static, so it comes into being at the first call of `tray_label_table` and no
 * start-up step is needed. `tray_labels_for_language` reads that same table: up to three lookups
 * run from the most specific key to the English fallback, and the caller gets its own copy of the
 * labels found.
 */
#include "tray_i18n/tray_i18n.hpp"

namespace vellacor::tray_i18n {

namespace {

// Field order: check_updates, open_app, quit, settings, start_mic,
// start_system_audio, stop_mic, stop_system_audio. The Arabic labels keep
// their three full stops at the start of the stored text (logical order).
std::map<std::string, TrayStrings, std::less<>> build_table() {
  // Each inner list fills `TrayStrings` by position, and every field is a string, so two swapped
  // labels still compile and merely appear on the wrong menu items. A list with fewer than eight
  // texts compiles too and leaves the last fields empty.
  return {
      {"ar",
       {"...التحقق من وجود تحديثات", "فتح التطبيق", "إنهاء", "...الإعدادات", "تشغيل الميكروفون",
        "بدء صوت النظام", "إيقاف الميكروفون", "إيقاف صوت النظام"}},
      {"cs",
       {"Zkontrolovat aktualizace...", "Otevřít aplikaci", "Ukončit", "Nastavení...", "Zapnout mikrofon",
        "Spustit systémový zvuk", "Vypnout mikrofon", "Zastavit systémový zvuk"}},
      {"de",
       {"Nach Updates suchen...", "App öffnen", "Beenden", "Einstellungen...", "Mikrofon ein",
        "Systemaudio starten", "Mikrofon aus", "Systemaudio stoppen"}},
      {"en",
       {"Check for Updates...", "Open App", "Quit", "Settings...", "Start Mic", "Start System Audio", "Stop Mic",
        "Stop System Audio"}},
      {"es",
       {"Buscar actualizaciones...", "Abrir aplicación", "Salir", "Configuración...", "Activar micrófono",
        "Iniciar audio del sistema", "Desactivar micrófono", "Detener audio del sistema"}},
      {"fr",
       {"Rechercher des mises à jour...", "Ouvrir l'application", "Quitter", "Paramètres...", "Activer le micro",
        "Démarrer l'audio système", "Désactiver le micro", "Arrêter l'audio système"}},
      {"it",
       {"Verifica aggiornamenti...", "Apri app", "Esci", "Impostazioni...", "Attiva microfono",
        "Avvia audio di sistema", "Disattiva microfono", "Ferma audio di sistema"}},
      {"ja",
       {"アップデートを確認...", "アプリを開く", "終了", "設定...", "マイクをオン", "システム音声を開始",
        "マイクをオフ", "システム音声を停止"}},
      {"ko",
       {"업데이트 확인...", "앱 열기", "종료", "설정...", "마이크 켜기", "시스템 오디오 시작", "마이크 끄기",
        "시스템 오디오 중지"}},
      {"pl",
       {"Sprawdź aktualizacje...", "Otwórz aplikację", "Zamknij", "Ustawienia...", "Włącz mikrofon",
        "Uruchom dźwięk systemu", "Wyłącz mikrofon", "Zatrzymaj dźwięk systemu"}},
      {"pt",
       {"Verificar Atualizações...", "Abrir app", "Sair", "Configurações...", "Ligar microfone",
        "Iniciar áudio do sistema", "Desligar microfone", "Parar áudio do sistema"}},
      {"ru",
       {"Проверить обновления...", "Открыть приложение", "Выход", "Настройки...", "Включить микрофон",
        "Запустить системный звук", "Выключить микрофон", "Остановить системный звук"}},
      {"tr",
       {"Güncellemeleri Kontrol Et...", "Uygulamayı aç", "Çıkış", "Ayarlar...", "Mikrofonu aç",
        "Sistem sesini başlat", "Mikrofonu kapat", "Sistem sesini durdur"}},
      {"uk",
       {"Перевірити оновлення...", "Відкрити застосунок", "Вийти", "Налаштування...", "Увімкнути мікрофон",
        "Запустити системний звук", "Вимкнути мікрофон", "Зупинити системний звук"}},
      {"vi",
       {"Kiểm tra cập nhật...", "Mở ứng dụng", "Thoát", "Cài đặt...", "Bật micro", "Bắt đầu âm thanh hệ thống",
        "Tắt micro", "Dừng âm thanh hệ thống"}},
      {"zh",
       {"检查更新...", "打开应用", "退出", "设置...", "开启麦克风", "开始系统音频", "关闭麦克风", "停止系统音频"}},
      {"zh-TW",
       {"檢查更新...", "開啟應用程式", "結束", "設定...", "開啟麥克風", "開始系統音訊", "關閉麥克風",
        "停止系統音訊"}},
  };
}

}  // namespace

const std::map<std::string, TrayStrings, std::less<>>& tray_label_table() {
  // The static owns the map, so the reference handed out stays valid between calls and callers can
  // hold on to it.
  static const auto table = build_table();
  return table;
}

TrayStrings tray_labels_for_language(std::string_view language) {
  const auto& table = tray_label_table();
  // The exact key has to be tried before the cut: "zh-TW" has labels of its own, and cutting first
  // would turn it into "zh". `std::less<>` lets `find` take the view without building a string.
  if (auto it = table.find(language); it != table.end()) return it->second;
  // Cuts at the first separator, so "zh-Hant-TW" becomes "zh". "zh_TW" also ends there, because
  // the key is spelled with a hyphen. "-de" leaves an empty prefix, which is no key.
  auto cut = language.find_first_of("_-");
  if (cut != std::string_view::npos) {
    if (auto it = table.find(language.substr(0, cut)); it != table.end()) return it->second;
  }
  // The result is dereferenced without a check, so the table must keep its "en" entry.
  return table.find(std::string_view("en"))->second;
}

}  // namespace vellacor::tray_i18n
