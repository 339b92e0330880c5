#pragma once

#include "model/journalentry.h"

#include <QAbstractListModel>
#include <QDateTime>
#include <QLocale>
#include <QPointer>
#include <QtQml/qqmlregistration.h>

#include <functional>

#include "model/journalstore.h"

// The journal screen's state and list: which kind is shown (`kind`), the text being typed
// (`draft`), and the entries of that kind in store order, each with its date already formatted.
// All changes go to the journal store; the list follows the store.
//
// One instance per showing of the journal screen, so the kind starts at gratitude and the draft
// empty each time. Main thread only.
class JournalScreenModel : public QAbstractListModel {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(JournalStore* store READ store WRITE setStore NOTIFY storeChanged)
    Q_PROPERTY(Kind kind READ kind WRITE setKind NOTIFY kindChanged)
    Q_PROPERTY(QString draft READ draft WRITE setDraft NOTIFY draftChanged)
    Q_PROPERTY(bool canAdd READ canAdd NOTIFY canAddChanged)
    Q_PROPERTY(bool empty READ isEmpty NOTIFY emptyChanged)
    Q_PROPERTY(int count READ count NOTIFY countChanged)

public:
    enum Kind { Gratitude = JournalEntry::gratitude, Prayer = JournalEntry::prayer };
    Q_ENUM(Kind)
    enum Role { IdRole = Qt::UserRole + 1, TextRole, DateTextRole, AnsweredRole, IsPrayerRole };
    Q_ENUM(Role)

    using Clock = std::function<QDateTime()>;

    explicit JournalScreenModel(QObject* parent = nullptr);

    // Whether a draft enables the add button: something besides spaces and tabs. Line breaks
    // count, so a draft of one newline enables the button (the store then refuses it).
    static bool draftEnablesAdd(const QString& draft);

    JournalStore* store() const { return m_store; }
    void setStore(JournalStore* store);
    Kind kind() const { return m_kind; }
    void setKind(Kind kind);
    QString draft() const { return m_draft; }
    void setDraft(const QString& draft);
    bool canAdd() const { return draftEnablesAdd(m_draft); }
    bool isEmpty() const { return m_entries.isEmpty(); }
    int count() const { return int(m_entries.size()); }

    // For tests: the moment and locale the dates are formatted with (wall clock, system locale).
    void setClock(Clock clock);
    void setLocale(const QLocale& locale);

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

    // Hands the draft to the store under the current kind (the store trims it and refuses a
    // blank one), then empties the draft, also when the store refused it.
    Q_INVOKABLE void add();
    Q_INVOKABLE void toggleAnswered(int row);
    Q_INVOKABLE void remove(int row);

Q_SIGNALS:
    void storeChanged();
    void kindChanged();
    void draftChanged();
    void canAddChanged();
    void emptyChanged();
    void countChanged();

private:
    void reload();
    void applyEntries(QList<JournalEntry> entries);

    QPointer<JournalStore> m_store;
    QMetaObject::Connection m_storeConnection;
    Kind m_kind = Gratitude;
    QString m_draft;
    Clock m_clock;
    QLocale m_locale;
    bool m_useSystemLocale = true;
    QList<JournalEntry> m_entries;
};
