#include "app/mainwindow.h"
#include "ui_mainwindow.h"

#include "app/globals.h"

#include <QApplication>
#include <QCloseEvent>
#include <QDebug>
#include <QDir>
#include <QIcon>
#include <QMessageBox>
#include <QStatusBar>

MainWindow::MainWindow(QWidget *parent)
    : QMainWindow(parent)
    , ui(new Ui::MainWindow)
{
    ui->setupUi(this);

    // Beside the executable, not in the working directory: the icon ships with the program.
    setWindowIcon(QIcon(QDir(QCoreApplication::applicationDirPath())
                            .filePath(QStringLiteral("Company-Logo.ico"))));

    ui->statusBar->addWidget(&stateLabel);
    ui->statusBar->addPermanentWidget(&errorLabel);
    errorLabel.setStyleSheet(QStringLiteral("font-weight: bold; color: red"));

    connect(&modbus, &Modbus::showModbusError, this, &MainWindow::showModbusError);

    QCoreApplication::setOrganizationName(companyName);
    QCoreApplication::setApplicationName(applicationName);
    setWindowTitle(applicationName);
}

MainWindow::~MainWindow()
{
    delete ui;
}

void MainWindow::showModbusError(QString error)
{
    errorLabel.setText(error);
}

void MainWindow::closeEvent(QCloseEvent *event)
{
    const auto answer = QMessageBox::question(this, QStringLiteral("Quit"),
                                              QStringLiteral("Are you sure?"),
                                              QMessageBox::Yes | QMessageBox::No);
    if (answer != QMessageBox::Yes) {
        event->ignore();
        return;
    }
    qDebug() << "application closed";
    QCoreApplication::quit();
}
