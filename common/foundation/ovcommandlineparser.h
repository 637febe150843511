#pragma once

#include <QtCore/QCoreApplication>
#include <QtCore/QHash>
#include <QtCore/QList>
#include <QtCore/QMetaType>
#include <QtCore/QSharedPointer>
#include <QtCore/QString>
#include <QtCore/QVariant>

#include <cstdio>

class QTextStream;

// Handles values of one Qt meta-type, so that the parser can write a parsed
// value into a typed variable that it knows only by address.
class OvMetaHandler
{
public:
    explicit OvMetaHandler(int type): m_type(type) {}
    virtual ~OvMetaHandler();

    int type() const { return m_type; }

    virtual void construct(void *address) const = 0;
    virtual void destruct(void *address) const = 0;
    virtual void assign(const void *source, void *target) const = 0;

private:
    int m_type;
};

template <class T>
class OvTypedMetaHandler: public OvMetaHandler
{
public:
    OvTypedMetaHandler(): OvMetaHandler(qMetaTypeId<T>()) {}

    void construct(void *address) const override { new (address) T(); }
    void destruct(void *address) const override { static_cast<T *>(address)->~T(); }
    void assign(const void *source, void *target) const override
    {
        *static_cast<T *>(target) = *static_cast<const T *>(source);
    }
};

// Passed as the implied value, it means the default: true for a bool
// parameter, no implied value for every other type.
struct OvCommandLineDefaultImpliedValue
{
};
Q_DECLARE_METATYPE(OvCommandLineDefaultImpliedValue)

inline QVariant ovCommandLineDefaultImpliedValue()
{
    return QVariant::fromValue(OvCommandLineDefaultImpliedValue());
}

// One registered command-line parameter. Names are matched whole, dashes
// included ("--log-level"); an invalid implied value means the parameter
// needs a value.
class OvCommandLineParameter
{
public:
    OvCommandLineParameter(int type, const QString &longName, const QString &shortName,
                           const QString &description,
                           const QVariant &impliedValue = ovCommandLineDefaultImpliedValue());
    OvCommandLineParameter(int type, const char *longName, const char *shortName,
                           const QString &description,
                           const QVariant &impliedValue = ovCommandLineDefaultImpliedValue());

    // A successfully parsed value is written to *target, which must outlive
    // the parser's parse() calls.
    template <class T>
    OvCommandLineParameter(T *target, const char *longName, const char *shortName,
                           const QString &description,
                           const QVariant &impliedValue = ovCommandLineDefaultImpliedValue())
    {
        init(target, new OvTypedMetaHandler<T>(), qMetaTypeId<T>(), QLatin1String(longName),
             QLatin1String(shortName), description, impliedValue);
    }

    void *target() const { return m_target; }
    OvMetaHandler *metaHandler() const { return m_handler.data(); }
    int type() const { return m_type; }
    const QString &longName() const { return m_longName; }
    const QString &shortName() const { return m_shortName; }
    const QString &description() const { return m_description; }
    QVariant impliedValue() const { return m_impliedValue; }

private:
    void init(void *target, OvMetaHandler *handler, int type, const QString &longName,
              const QString &shortName, const QString &description, const QVariant &impliedValue);

    void *m_target = nullptr;
    QSharedPointer<OvMetaHandler> m_handler;
    int m_type = 0;
    QString m_longName;
    QString m_shortName;
    QString m_description;
    QVariant m_impliedValue;
};

// Turns the program's arguments into typed values. parse() removes what it
// recognised and leaves the other arguments, in their order, at the start of
// the vector. Errors go one line each to the given stream.
class OvCommandLineParser
{
    Q_DECLARE_TR_FUNCTIONS(OvCommandLineParser)

public:
    void addParameter(const OvCommandLineParameter &parameter);
    void addParameter(int type, const QString &longName, const QString &shortName,
                      const QString &description,
                      const QVariant &impliedValue = ovCommandLineDefaultImpliedValue());
    void addParameter(int type, const char *longName, const char *shortName,
                      const QString &description,
                      const QVariant &impliedValue = ovCommandLineDefaultImpliedValue());
    template <class T>
    void addParameter(T *target, const char *longName, const char *shortName,
                      const QString &description,
                      const QVariant &impliedValue = ovCommandLineDefaultImpliedValue())
    {
        addParameter(OvCommandLineParameter(target, longName, shortName, description, impliedValue));
    }

    // The value parsed for the parameter that bears the name (invalid when it
    // was not given), or defaultValue when no parameter bears it.
    QVariant value(const QString &name, const QVariant &defaultValue = QVariant()) const;
    QVariant value(const char *name, const QVariant &defaultValue = QVariant()) const;

    // Returns false when a value was missing or did not convert; argc is set
    // to the number of arguments left in argv.
    bool parse(int &argc, char **argv, QTextStream *errorStream);
    bool parse(int &argc, char **argv, FILE *errorFile);

    void print(QTextStream &stream) const;
    void clear();

private:
    void addName(int index, const QString &name);

    QList<OvCommandLineParameter> m_parameters;
    QList<QVariant> m_values;
    QHash<QString, int> m_indexByName;
};
