/*
 * Puts an application icon with a menu in the desktop's tray and reports activated items to a
 * callback by their id. The factory checks the display and identifier, wraps the raw indicator in
 * the class below, then has init set the icon, an empty menu and the active status. Each menu
 * change builds a complete GTK menu, hands it to the indicator and then destroys the previous one.
 * Ids travel as data attached to the GTK items, so the signal handler and the lookup by id read
 * them straight from the widgets.
 */
#include "desktop/gtk/tray_indicator.hpp"

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <fmt/format.h>

namespace vellacor::desktop::gtk {

namespace {

// Object-data key for an item's id. set_menu writes it, activate and on_activate read it, and
// separators carry none.
constexpr const char* kIdKey = "vellacor-menu-id";

// "Ctrl+Q" -> "<Control>q"; unknown parts leave the label without accelerator.
std::string gtk_accelerator(std::string_view text) {
  std::string out;
  while (!text.empty()) {
    // Searching from index 1 lets a leading plus count as a key. "Ctrl++" first yields "Ctrl" and
    // leaves "+", where the search finds nothing, so the rest is taken whole and the result is
    // "<Control>plus".
    auto plus = text.find('+', 1);  // "Ctrl++" names the plus key
    std::string_view part = text.substr(0, plus);
    text = plus == std::string_view::npos ? std::string_view() : text.substr(plus + 1);
    if (part == "Ctrl" || part == "Control") {
      out += "<Control>";
    } else if (part == "Shift") {
      out += "<Shift>";
    } else if (part == "Alt") {
      out += "<Alt>";
    } else if (part == "Super") {
      out += "<Super>";
    } else if (part.size() == 1) {
      // GTK's parser expects key names rather than punctuation, so "Ctrl+," has to become
      // "<Control>comma".
      static constexpr std::pair<char, const char*> kNamed[] = {
          {',', "comma"}, {'.', "period"}, {'+', "plus"}, {'-', "minus"}, {'/', "slash"}, {';', "semicolon"}};
      std::string key(1, static_cast<char>(std::tolower(static_cast<unsigned char>(part[0]))));
      for (auto& [c, name] : kNamed)
        if (part[0] == c) key = name;
      out += key;
    } else {
      // Longer names such as "F5" pass through unchanged; the GTK parser decides whether they name
      // a key.
      out += std::string(part);
    }
  }
  return out;
}

// Owns one reference to the indicator and one to the current menu. The menu items hold a plain
// pointer back to this object, so the menu must not outlive it.
class AyatanaIndicator final : public TrayIndicator {
 public:
  AyatanaIndicator(AppIndicator* indicator, std::function<void(const std::string&)> on_menu)
      : indicator_(indicator), on_menu_(std::move(on_menu)) {}

  ~AyatanaIndicator() override {
    // The indicator goes first, so it is not left pointing at a destroyed menu.
    g_object_unref(indicator_);
    drop_menu(menu_);
  }

  Result init(const TrayConfig& config) {
    if (auto r = set_icon(config.icon); !r) return r;
    // The library shows nothing without a menu; an empty one stands in until
    // the first real menu arrives.
    if (auto r = set_menu({}); !r) return r;
    app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
    return {};
  }

  Result set_menu(const std::vector<MenuItem>& items) override {
    GtkWidget* menu = gtk_menu_new();
    // A new widget has a floating reference. Sinking it makes this object an owner, and drop_menu
    // gives that reference back.
    g_object_ref_sink(menu);
    for (const auto& item : items) {
      GtkWidget* w = nullptr;
      if (item.kind == MenuItem::Kind::separator) {
        w = gtk_separator_menu_item_new();
      } else {
        // An item with any check value, even false, becomes a check item; one without a value
        // becomes a plain item.
        if (item.checked) {
          w = gtk_check_menu_item_new_with_label(item.label.c_str());
          gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(w), *item.checked);
        } else {
          w = gtk_menu_item_new_with_label(item.label.c_str());
        }
        gtk_widget_set_sensitive(w, item.enabled);
        if (!item.accelerator.empty()) {
          guint key = 0;
          // A key of 0 after parsing means the text named no usable key, and the label then shows
          // no shortcut. Setting the label only displays the combination: no accelerator group is
          // attached, so key presses are not handled here.
          GdkModifierType mods{};
          gtk_accelerator_parse(gtk_accelerator(item.accelerator).c_str(), &key, &mods);
          if (key != 0)
            gtk_accel_label_set_accel(GTK_ACCEL_LABEL(gtk_bin_get_child(GTK_BIN(w))), key, mods);
        }
        // The item gets its own copy of the id, which GTK frees along with the item, so the
        // caller's vector need not live on.
        g_object_set_data_full(G_OBJECT(w), kIdKey, g_strdup(item.id.c_str()), g_free);
        // Connected after the check state is set, so building the menu
        // reports no click.
        g_signal_connect(w, "activate", G_CALLBACK(&AyatanaIndicator::on_activate), this);
      }
      gtk_menu_shell_append(GTK_MENU_SHELL(menu), w);
    }
    gtk_widget_show_all(menu);
    app_indicator_set_menu(indicator_, GTK_MENU(menu));
    // The indicator already has the new menu when the old one is destroyed. On the first call the
    // old pointer is null and nothing is dropped.
    drop_menu(std::exchange(menu_, menu));
    return {};
  }

  Result set_icon(const std::filesystem::path& icon) override {
    // Checked before any library call, so a refused path leaves the current icon in place. The
    // comparison is case-sensitive, and the file's existence is not tested.
    if (!icon.is_absolute() || icon.extension() != ".png" || !icon.has_stem())
      return std::unexpected(fmt::format("tray icon must be an absolute path to a PNG file: {}", icon.string()));
    // Hosts look the icon up by name in the theme path we give them.
    auto dir = icon.parent_path().string();
    // "/tmp/x/tray_idle.png" splits into the theme path "/tmp/x" and the icon name "tray_idle".
    // The path is sent before the name, and only when the directory changes.
    auto name = icon.stem().string();
    if (dir != icon_dir_) {
      app_indicator_set_icon_theme_path(indicator_, dir.c_str());
      icon_dir_ = dir;
    }
    app_indicator_set_icon_full(indicator_, name.c_str(), "");
    return {};
  }

  Result set_visible(bool visible) override {
    app_indicator_set_status(indicator_, visible ? APP_INDICATOR_STATUS_ACTIVE : APP_INDICATOR_STATUS_PASSIVE);
    return {};
  }

  std::vector<std::string> describe_menu() const override {
    std::vector<std::string> out;
    GList* children = gtk_container_get_children(GTK_CONTAINER(menu_));
    for (GList* l = children; l; l = l->next) {
      auto* w = GTK_WIDGET(l->data);
      if (GTK_IS_SEPARATOR_MENU_ITEM(w)) {
        out.emplace_back("---");
        continue;
      }
      std::string checked = GTK_IS_CHECK_MENU_ITEM(w)
                                ? (gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(w)) ? "checked" : "unchecked")
                                : "-";
      guint key = 0;
      GdkModifierType mods{};
      gtk_accel_label_get_accel(GTK_ACCEL_LABEL(gtk_bin_get_child(GTK_BIN(w))), &key, &mods);
      // Both branches allocate, so one g_free serves either case. GTK writes Control as
      // "<Primary>", which makes "Ctrl+Q" read back as "<Primary>q".
      gchar* accel = key ? gtk_accelerator_name(key, mods) : g_strdup("");
      out.push_back(fmt::format("{}|{}|{}|{}", gtk_menu_item_get_label(GTK_MENU_ITEM(w)),
                                gtk_widget_get_sensitive(w) ? "enabled" : "disabled", checked, accel));
      g_free(accel);
    }
    g_list_free(children);
    return out;
  }

  bool activate(const std::string& id) override {
    GList* children = gtk_container_get_children(GTK_CONTAINER(menu_));
    GtkWidget* found = nullptr;
    for (GList* l = children; l && !found; l = l->next) {
      auto* item_id = static_cast<const char*>(g_object_get_data(G_OBJECT(l->data), kIdKey));
      if (item_id && id == item_id) found = GTK_WIDGET(l->data);
    }
    // This frees the list, not the widgets. It happens before activation because the handler may
    // replace the menu. With duplicate ids the first item wins.
    g_list_free(children);
    if (!found) return false;
    gtk_menu_item_activate(GTK_MENU_ITEM(found));
    return true;
  }

 private:
  static void on_activate(GtkMenuItem* item, gpointer self) {
    auto* me = static_cast<AyatanaIndicator*>(self);
    auto* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), kIdKey));
    // The callback takes a std::string, so the id is copied before the handler's body runs. An
    // empty callback is allowed and ignores the click.
    if (id && me->on_menu_) me->on_menu_(id);
  }

  static void drop_menu(GtkWidget* menu) {
    if (!menu) return;
    gtk_widget_destroy(menu);
    g_object_unref(menu);
  }

  AppIndicator* indicator_;
  std::function<void(const std::string&)> on_menu_;
  GtkWidget* menu_ = nullptr;
  std::string icon_dir_;
};

}  // namespace

Expected<std::unique_ptr<TrayIndicator>> make_tray_indicator(const TrayConfig& config,
                                                             std::function<void(const std::string&)> on_menu) {
  if (!gdk_display_get_default()) return std::unexpected(std::string("no display for the tray icon"));
  if (config.id.empty()) return std::unexpected(std::string("the tray icon needs an identifier"));
  auto stem = config.icon.stem().string();
  AppIndicator* raw =
      app_indicator_new(config.id.c_str(), stem.c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  if (!raw) return std::unexpected(std::string("the tray icon could not be created"));
  // From here the wrapper owns the raw indicator, so a failing init releases it on return.
  auto indicator = std::make_unique<AyatanaIndicator>(raw, std::move(on_menu));
  if (auto r = indicator->init(config); !r) return std::unexpected(r.error());
  return indicator;
}

}  // namespace vellacor::desktop::gtk
