// The shell command runner: every other program is started through here.
#include "mainwindow.h"

void MainWindow::send_to_terminal(QString command)
{
    m_runner.run(command);
}
