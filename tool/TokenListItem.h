#pragma once

#include <QIcon>
#include <QString>
#include <QWidget>

class QHBoxLayout;
class QLabel;
class QVBoxLayout;

// One entry of the token list: the reader's icon, the token label above its serial.
class TokenListItem : public QWidget
{
public:
    TokenListItem(QIcon icon, QString label, QString serial, QWidget* parent = nullptr);

    QString label() const;
    void setLabel(const QString& label);
    QString serial() const;

private:
    QHBoxLayout* layout;
    QLabel* iconLabel;
    QVBoxLayout* textLayout;
    QLabel* labelLine;
    QLabel* serialLine;
};
