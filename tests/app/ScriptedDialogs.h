#pragma once

#include "AppTestHelpers.h"
#include "app/DialogHost.h"
#include "app/YouTubeDlg.h"

#include <QLabel>
#include <QLineEdit>
#include <QList>
#include <QMessageBox>
#include <QStringList>
#include <functional>
#include <optional>

// Answers the window's dialogs from queues filled by the test and records every message box,
// so that no dialog ever blocks a test. An empty queue answers "cancelled".
class ScriptedDialogs : public kelvara::DialogHost {
public:
    struct Message {
        QMessageBox::Icon icon;
        QString caption;
        QString text;
        QString shown;   // the text as the real message box renders it
        QString details; // the real box's detailed text
    };

    QList<QStringList> files;              // one entry per open dialog
    QList<std::optional<QString>> urls;    // typed text and OK, or nullopt for Cancel
    QList<std::optional<QString>> folders; // the chosen folder, or nullopt for Cancel
    QList<Message> messages;
    QList<bool> answers; // Yes or No for each question; an empty queue answers No
    QStringList questions;
    QStringList urlFieldWhenShown;   // the URL dialog field's text each time it was asked
    QStringList folderStarts;        // the starting folder each time the picker was asked
    std::function<void()> onMessage; // runs inside each message box, as a user would react

    QStringList AskFlvFiles(QWidget *) override {
        return files.isEmpty() ? QStringList() : files.takeFirst();
    }

    bool AskYouTubeUrl(kelvara::TYouTubeDlg &dialog) override {
        urlFieldWhenShown << apptest::Child<QLineEdit>(dialog, "Edit")->text();
        const std::optional<QString> answer = urls.isEmpty() ? std::nullopt : urls.takeFirst();
        if (answer)
            apptest::Child<QLineEdit>(dialog, "Edit")->setText(*answer);
        return answer.has_value();
    }

    bool AskFolder(QWidget *, const QString &, QString &folder) override {
        folderStarts << folder;
        const std::optional<QString> answer =
            folders.isEmpty() ? std::nullopt : folders.takeFirst();
        if (answer)
            folder = *answer;
        return answer.has_value();
    }

    void ShowMessage(QWidget *, QMessageBox::Icon icon, const QString &caption, const QString &text,
                     const QString &details) override {
        const auto box = kelvara::MakeMessageBox(nullptr, icon, caption, text, details);
        const auto *label = box->findChild<QLabel *>("qt_msgbox_label");
        messages << Message{icon, caption, text,
                            label ? apptest::RenderedText(label->text(), label->textFormat())
                                  : QString("<no label>"),
                            box->detailedText()};
        if (onMessage)
            onMessage();
    }

    bool AskYesNo(QWidget *, const QString &caption, const QString &text) override {
        questions << caption + ": " + text;
        return !answers.isEmpty() && answers.takeFirst();
    }

    QStringList Texts() const {
        QStringList texts;
        for (const Message &message : messages)
            texts << message.caption + ": " + message.text;
        return texts;
    }
};
