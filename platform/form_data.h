#pragma once
// Form data: the saved properties of one window's controls, and the property bag a control reads and
// writes them through.
//
// The text format (UTF-8, one item per line; leading blanks and tabs are ignored, a line ending in CR LF is
// accepted; blank lines and lines whose first character is "#" are ignored):
//
//     varnok-form 1 Form1                        header: format version 1 and the window's name
//     control Varnok.Idec_driver Idec_driver1    a control: its class name and its instance name
//         Caption = text "Idec"                   a named value: key, "=", type, value
//         Enabled = bool True
//         CommPort = int32 2
//         OverTime = int16 70
//     end                                        end of the control
//
// Types: `text` (in double quotes; escapes \" \\ \n \r \t and \uXXXX with four hexadecimal digits; other
// characters below U+0020 must be escaped), `bool` (True or False), `int16` (-32768 to 32767) and `int32`
// (-2147483648 to 2147483647), integers in decimal with an optional "-". Keys and instance names are
// letters, digits and "_", not starting with a digit; class names may also hold ".". Within a control a key
// appears once; within a form an instance name appears once. Limits: 1 MiB of form data, 64 KiB per line,
// 1000 controls, 1000 values per control.
//
// The reader never guesses: anything else is an error with the line number and the reason.

#include "platform/com.h"

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QString>
#include <QVariant>

namespace varnok::platform {

// One control's saved values, in the order they were first written. Values are QString (text), bool,
// short (int16) or int (int32).
struct ControlData {
    QString className;
    QString name;
    QList<QPair<QString, QVariant>> values;

    // The value stored under `key`, or an invalid QVariant.
    QVariant value(const QString& key) const;
    bool contains(const QString& key) const;
};

struct FormData {
    QString windowName;
    QList<ControlData> controls;

    // The control of that instance name, or nullptr.
    ControlData* control(const QString& name);
    const ControlData* control(const QString& name) const;
};

struct FormDataError {
    int line = 0; // 1-based; 0 for a fault of the whole input
    QString reason;
    // "line 3: unknown type "float"".
    QString message() const;
};

inline constexpr int kFormDataVersion = 1;
inline constexpr qsizetype kFormDataMaxBytes = 1024 * 1024;
inline constexpr qsizetype kFormDataMaxLineBytes = 64 * 1024;
inline constexpr qsizetype kFormDataMaxControls = 1000;
inline constexpr qsizetype kFormDataMaxValues = 1000;

// Reads form data. Returns false and fills `error` (when given) for input that is not well-formed form data;
// `form` is then left unchanged. Never crashes, whatever the input.
bool parseFormData(const QByteArray& input, FormData* form, FormDataError* error);

// Writes form data in the format above; parseFormData reads it back to the same values. Values are stored
// as normaliseFormValue gives them; invalid ones are left out. Gives an empty array and fills `error` when a
// name or key cannot be written (not a name of the format) or the result would pass the size limit.
QByteArray writeFormData(const FormData& form, QString* error = nullptr);

// Whether a stored value equals a default by value: equal numbers (int16 and int32 alike), equal Booleans,
// equal texts, and a text that is a whole decimal number equals that number ("500" and 500).
bool equalByValue(const QVariant& a, const QVariant& b);

// The value as it is stored: text, bool and short (int16) stay; int and every other integer type become int
// (int32) when they fit and text otherwise; anything else becomes text. An invalid QVariant stays invalid.
QVariant normaliseFormValue(const QVariant& value);

// A control's values as a property bag. Read gives the stored value, or the default for a name not held.
// Write stores a value that differs from its default (equalByValue) and removes the name when it equals the
// default, so saved form data hold only what differs.
class FormPropertyBag : public IPropertyBag {
public:
    explicit FormPropertyBag(ControlData& control) : control_(control) {}
    QVariant Read(const QString& name, const QVariant& defaultValue) override;
    void Write(const QString& name, const QVariant& value, const QVariant& defaultValue) override;

private:
    ControlData& control_;
};

} // namespace varnok::platform
