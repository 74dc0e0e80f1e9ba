/*
 * Implements the dispatch interface over three plain fields, so page tests can feed a page values,
 * see what it writes back and make single calls fail. GetIDOfName turns the three property names
 * into their dispatch ids, and Invoke routes on the id. A get reads the field; a put appends
 * "Name=value" to puts and then overwrites the field. Each failure option is tested before
 * anything is recorded, so a refused call leaves fields and puts unchanged. RecordingSite is the
 * page-site counterpart: it counts PageChanged calls and keeps each error passed to PageError.
 */
#pragma once
// A stand-in for a selected control: answers CommPort, Settings and Caption through the dispatch interface,
// records every get and put, and can be told to refuse a put with an error number.

#include "core/idec_interface.h"
#include "platform/com.h"
#include "platform/property_page.h"

#include <QStringList>
#include <QVariant>
#include <optional>

namespace varnok::test {

class FakeControl : public platform::IDispatch {
public:
    explicit FakeControl(int commPort = 0, QString settings = QStringLiteral("9600,e,7,1"),
                         QString caption = QStringLiteral("Idec_driver1"))
        : commPort(commPort), settings(std::move(settings)), caption(std::move(caption)) {}

    int commPort;
    QString settings;
    QString caption;
    // Puts in order: "CommPort=1", "Settings=9600,E,7,1", "Caption=Line 1".
    QStringList puts;
    // Counts reads of Settings only; the port tests use it to tell when the page has loaded again.
    int settingsGets = 0;
    // When set, a put of that property fails with this error and changes nothing.
    std::optional<platform::DispatchError> failSettingsPut;
    std::optional<platform::DispatchError> failCaptionPut;
    // Fails reads of CommPort; writes to CommPort have no failure option.
    std::optional<platform::DispatchError> failCommPortGet;

    // Names are compared exactly, so case matters; any other name yields kDispIdUnknown.
    int GetIDOfName(const QString& name) const override {
        if (name == QLatin1String("CommPort")) {
            return dispid::CommPort;
        }
        if (name == QLatin1String("Settings")) {
            return dispid::Settings;
        }
        if (name == QLatin1String("Caption")) {
            return dispid::Caption;
        }
        return platform::kDispIdUnknown;
    }

    bool Invoke(int dispId, platform::InvokeKind kind, QVariantList& args, QVariant* result,
                platform::DispatchError* error) override {
        const bool put = kind == platform::InvokeKind::PropertyPut;
        // The value is the last argument. With no arguments it is a null QVariant, which gives 0
        // from toInt and an empty text from toString.
        const QVariant value = args.isEmpty() ? QVariant() : args.last();
        // Copies the error only when the caller passed somewhere to put it, and always reports
        // failure.
        auto fail = [&](const platform::DispatchError& e) {
            if (error) {
                *error = e;
            }
            return false;
        };
        switch (dispId) {
        case dispid::CommPort:
            if (put) {
                puts << QStringLiteral("CommPort=%1").arg(value.toInt());
                commPort = value.toInt();
            } else {
                if (failCommPortGet) {
                    return fail(*failCommPortGet);
                }
                *result = commPort;
            }
            return true;
        case dispid::Settings:
            if (put) {
                if (failSettingsPut) {
                    return fail(*failSettingsPut);
                }
                puts << QStringLiteral("Settings=") + value.toString();
                settings = value.toString();
            } else {
                ++settingsGets;
                *result = settings;
            }
            return true;
        case dispid::Caption:
            if (put) {
                if (failCaptionPut) {
                    return fail(*failCaptionPut);
                }
                puts << QStringLiteral("Caption=") + value.toString();
                caption = value.toString();
            } else {
                *result = caption;
            }
            return true;
        default:
            // Any other id fails, for a get or a put alike, with number 438 and its text.
            return fail({438, QStringLiteral("no such member")});
        }
    }
};

// A page site that records what the page tells its host.
class RecordingSite : public platform::IPropertyPageSite {
public:
    int changes = 0;
    QList<platform::DispatchError> errors;
    // Counts calls, not distinct changes, so two reports of the same change count as 2.
    void PageChanged(platform::IPropertyPage*) override { ++changes; }
    void PageError(platform::IPropertyPage*, const platform::DispatchError& error) override {
        errors << error;
    }
};

} // namespace varnok::test
