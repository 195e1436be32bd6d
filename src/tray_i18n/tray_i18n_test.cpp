/*
 * Checks the label table against a second, separately ordered copy of the texts, then checks the
 * rule that picks a language. The first test walks the expected rows and compares field by field,
 * so a mismatch names the locale and the label. The second runs language texts through
 * `tray_labels_for_language` and compares each result with the table entry of the expected key; it
 * therefore tests the choice of key and leaves the wording to the first test.
 */
#include "tray_i18n/tray_i18n.hpp"

#include <gtest/gtest.h>

#include <vector>

using namespace vellacor::tray_i18n;

namespace {

// The labels in the two groups the product texts were written in, so that a
// field landing in the wrong slot of the table shows up here.
struct Row {
  // The key in the table, spelled exactly as there: "zh-TW" with a hyphen and capitals.
  std::string locale;
  // This order differs from that of `TrayStrings` on purpose of the check: a row copied straight
  // from the table would put texts in the wrong fields and fail.
  std::string open_app, settings, check_updates, quit;
  std::string start_mic, stop_mic, start_system_audio, stop_system_audio;
};

// A new language needs a row here as well as an entry in the table, or the size comparison fails.
const std::vector<Row>& expected_rows() {
  static const std::vector<Row> rows = {
      {"ar", "فتح التطبيق", "...الإعدادات", "...التحقق من وجود تحديثات", "إنهاء", "تشغيل الميكروفون",
       "إيقاف الميكروفون", "بدء صوت النظام", "إيقاف صوت النظام"},
      {"cs", "Otevřít aplikaci", "Nastavení...", "Zkontrolovat aktualizace...", "Ukončit", "Zapnout mikrofon",
       "Vypnout mikrofon", "Spustit systémový zvuk", "Zastavit systémový zvuk"},
      {"de", "App öffnen", "Einstellungen...", "Nach Updates suchen...", "Beenden", "Mikrofon ein", "Mikrofon aus",
       "Systemaudio starten", "Systemaudio stoppen"},
      {"en", "Open App", "Settings...", "Check for Updates...", "Quit", "Start Mic", "Stop Mic",
       "Start System Audio", "Stop System Audio"},
      {"es", "Abrir aplicación", "Configuración...", "Buscar actualizaciones...", "Salir", "Activar micrófono",
       "Desactivar micrófono", "Iniciar audio del sistema", "Detener audio del sistema"},
      {"fr", "Ouvrir l'application", "Paramètres...", "Rechercher des mises à jour...", "Quitter",
       "Activer le micro", "Désactiver le micro", "Démarrer l'audio système", "Arrêter l'audio système"},
      {"it", "Apri app", "Impostazioni...", "Verifica aggiornamenti...", "Esci", "Attiva microfono",
       "Disattiva microfono", "Avvia audio di sistema", "Ferma audio di sistema"},
      {"ja", "アプリを開く", "設定...", "アップデートを確認...", "終了", "マイクをオン", "マイクをオフ",
       "システム音声を開始", "システム音声を停止"},
      {"ko", "앱 열기", "설정...", "업데이트 확인...", "종료", "마이크 켜기", "마이크 끄기", "시스템 오디오 시작",
       "시스템 오디오 중지"},
      {"pl", "Otwórz aplikację", "Ustawienia...", "Sprawdź aktualizacje...", "Zamknij", "Włącz mikrofon",
       "Wyłącz mikrofon", "Uruchom dźwięk systemu", "Zatrzymaj dźwięk systemu"},
      {"pt", "Abrir app", "Configurações...", "Verificar Atualizações...", "Sair", "Ligar microfone",
       "Desligar microfone", "Iniciar áudio do sistema", "Parar áudio do sistema"},
      {"ru", "Открыть приложение", "Настройки...", "Проверить обновления...", "Выход", "Включить микрофон",
       "Выключить микрофон", "Запустить системный звук", "Остановить системный звук"},
      {"tr", "Uygulamayı aç", "Ayarlar...", "Güncellemeleri Kontrol Et...", "Çıkış", "Mikrofonu aç",
       "Mikrofonu kapat", "Sistem sesini başlat", "Sistem sesini durdur"},
      {"uk", "Відкрити застосунок", "Налаштування...", "Перевірити оновлення...", "Вийти", "Увімкнути мікрофон",
       "Вимкнути мікрофон", "Запустити системний звук", "Зупинити системний звук"},
      {"vi", "Mở ứng dụng", "Cài đặt...", "Kiểm tra cập nhật...", "Thoát", "Bật micro", "Tắt micro",
       "Bắt đầu âm thanh hệ thống", "Dừng âm thanh hệ thống"},
      {"zh", "打开应用", "设置...", "检查更新...", "退出", "开启麦克风", "关闭麦克风", "开始系统音频",
       "停止系统音频"},
      {"zh-TW", "開啟應用程式", "設定...", "檢查更新...", "結束", "開啟麥克風", "關閉麥克風", "開始系統音訊",
       "停止系統音訊"},
  };
  return rows;
}

}  // namespace

TEST(TrayLabels, TableHoldsExactlyTheSeventeenLanguagesWithTheirTexts) {
  const auto& table = tray_label_table();
  // The loop below only proves that the expected locales are present; equal sizes rule out
  // additional ones. ASSERT stops the test here, before the rows are compared.
  ASSERT_EQ(table.size(), expected_rows().size());
  for (const auto& row : expected_rows()) {
    SCOPED_TRACE(row.locale);
    auto it = table.find(row.locale);
    // Has to be an ASSERT, since the next line dereferences the iterator.
    ASSERT_NE(it, table.end());
    const TrayStrings& s = it->second;
    EXPECT_EQ(s.open_app, row.open_app);
    EXPECT_EQ(s.settings, row.settings);
    EXPECT_EQ(s.check_updates, row.check_updates);
    EXPECT_EQ(s.quit, row.quit);
    EXPECT_EQ(s.start_mic, row.start_mic);
    EXPECT_EQ(s.stop_mic, row.stop_mic);
    EXPECT_EQ(s.start_system_audio, row.start_system_audio);
    EXPECT_EQ(s.stop_system_audio, row.stop_system_audio);
    // "..." is three full stops, never the ellipsis character.
    for (const auto* label : {&s.settings, &s.check_updates, &s.open_app, &s.quit})
      EXPECT_EQ(label->find("\xE2\x80\xA6"), std::string::npos) << *label;
  }
  // The Arabic labels carry their full stops first, in logical order.
  EXPECT_EQ(table.at("ar").settings.substr(0, 3), "...");
  // Taking the first three bytes is enough, as a full stop is one byte in UTF-8.
  EXPECT_EQ(table.at("ar").check_updates.substr(0, 3), "...");
}

// Each case names the key whose labels should come back, which keeps the translated texts out of
// this test.
TEST(TrayLabels, LookupByExactKeyThenPrefixThenEnglish) {
  const auto& table = tray_label_table();
  struct Case {
    std::string language;
    std::string expected_key;
  };
  // The cases cover each way through the lookup. "zh-TW" hits its exact key, while "zh_TW" and
  // "zh-Hant-TW" are cut to "zh". "nl" has no separator and no key, and "sv-SE" is cut to "sv",
  // which is no key either, so both give English. "zh-" shows that nothing needs to follow the
  // separator, and "-de" that an empty prefix does not match.
  const std::vector<Case> cases = {
      {"de", "de"},           {"de-AT", "de"},   {"de_CH", "de"},  {"de-Latn-DE", "de"},
      {"zh-TW", "zh-TW"},     {"zh_TW", "zh"},   {"zh-Hant", "zh"}, {"zh-Hant-TW", "zh"},
      {"pt-BR", "pt"},        {"nl", "en"},      {"sv-SE", "en"},  {"", "en"},
      {"EN", "en"},           {"De", "en"},      {"ar", "ar"},     {"-de", "en"},
      {"en_US.UTF-8", "en"},  {"fr_CA@euro", "fr"}, {"ja-JP", "ja"}, {"zh-", "zh"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.language);
    // The defaulted `operator==` compares all eight labels. `at` throws if the expected key is not
    // in the table, so a mistyped case cannot pass unnoticed.
    EXPECT_EQ(tray_labels_for_language(c.language), table.at(c.expected_key));
  }
  // "De" must not sneak in as German through a case-insensitive compare.
  EXPECT_NE(tray_labels_for_language("De"), table.at("de"));
}
