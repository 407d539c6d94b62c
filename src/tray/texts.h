// The menu's fixed texts: the titles items are created with and get back
// after an action, and their tooltips. Constants; any thread.
#pragma once

#include <string_view>

namespace velmorant::tray {

// Inline constexpr constants are one object across the files that include this header, and the
// views point at string literals, which live as long as the program, so they can be kept without a
// copy.
inline constexpr std::string_view kIconTitle = "Velmorant";
inline constexpr std::string_view kIconTooltip = "Velmorant: запущен";

// An information line is created with its label and dots in place of the value; refreshTrayInfo
// later writes the whole title over it, label included.
inline constexpr std::string_view kVersionsTitle = "Версии: ...";
inline constexpr std::string_view kVersionsTooltip = "Версии daemon, webserver payload и Python";
inline constexpr std::string_view kWebserverTitle = "Вебсервер: ...";
inline constexpr std::string_view kWebserverTooltip = "Локальный статус webserver";
// The label matches the one in the combined status ("Обновления: web %s | daemon %s"), so change
// both together or the line's name changes on the first refresh.
inline constexpr std::string_view kUpdatesTitle = "Обновления: ...";
inline constexpr std::string_view kUpdatesTooltip =
    "Последний статус обновлений webserver и daemon";
inline constexpr std::string_view kServersTitle = "Серверы: проверка...";
inline constexpr std::string_view kServersTooltip = "Latency до Velmorant gateways";

inline constexpr std::string_view kCombinedTitle = "Проверить обновления и перезапустить";
inline constexpr std::string_view kCombinedTooltip =
    "Проверить manifest webserver/daemon и перезапустить сервисы";
// Belongs to the time an action runs; kCombinedTitle is the title the item goes back to.
inline constexpr std::string_view kCombinedBusyTitle = "Запрос отправлен...";
inline constexpr std::string_view kPingTitle = "Обновить пинг серверов";
inline constexpr std::string_view kPingTooltip = "Перепроверить latency gateways";
// What the login item does here, not the Windows registry key the texts
// of the first release named.
inline constexpr std::string_view kAutostartTitle = "Запускать при входе в систему";
inline constexpr std::string_view kAutostartTooltip =
    "Автозапуск Velmorant daemon при входе в систему";

inline constexpr std::string_view kDashboardTitle = "Открыть файловый менеджер";
inline constexpr std::string_view kDiagnosticsTitle = "Диагностика";
inline constexpr std::string_view kDiagnosticsTooltip = "Диагностические действия";
inline constexpr std::string_view kSendReportTitle = "Отправить отчет";
// Ends in a space because the destination is appended directly; without it the two would run
// together. kOpenReportsTooltipPrefix follows the same rule.
inline constexpr std::string_view kSendReportTooltipPrefix = "Отправить диагностический отчет на ";
inline constexpr std::string_view kOpenReportsTitle = "Открыть отчеты";
inline constexpr std::string_view kOpenReportsTooltipPrefix = "Открыть ";
inline constexpr std::string_view kOpenLogTitle = "Открыть лог демона";
// The Cyrillic texts take two bytes a letter in UTF-8, so size() gives 10 for these five letters;
// do not cut titles by byte count.
inline constexpr std::string_view kQuitTitle = "Выход";

}  // namespace velmorant::tray
