// Qt text handed to Windows and to the log: wide characters converted by ToLocalMultiByte.
#pragma once
#include <QString>
#include <string>

std::string QStringToLocalMultiByte(const QString& text);
