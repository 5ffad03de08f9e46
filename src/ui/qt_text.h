#pragma once
// Texts between the standard library (UTF-8) and the toolkit.
#include <QString>

#include <string>

namespace arvendo::ui {

inline QString qt(const std::string& text) { return QString::fromStdString(text); }
inline std::string utf8(const QString& text) { return text.toStdString(); }

}  // namespace arvendo::ui
