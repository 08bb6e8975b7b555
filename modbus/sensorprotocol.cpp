/*
 * Maps a LockedWrite's step numbers to the register writes that go out and turns a failed result
 * into text for the user. Step 0 opens the access, the next steps are the writes, then the
 * commands, and last the closing of the access when closeAccess is set.
 */
#include "modbus/sensorprotocol.h"

int lockedWriteStepCount(const LockedWrite &plan)
{
    // For 2 writes, 1 command and closeAccess set: 1 + 2 + 1 + 1 = 5 steps.
    return 1 + plan.writes.size() + plan.commands.size() + (plan.closeAccess ? 1 : 0);
}

RegisterWrite lockedWriteStep(const LockedWrite &plan, int step)
{
    if (step == 0)
        return {accessKeyRegister, {accessCode}};
    const int firstCommand = lockedWriteFirstCommand(plan);
    if (step < firstCommand)
        return plan.writes.at(step - 1);
    if (step < firstCommand + plan.commands.size())
        return {commandRegister, {plan.commands.at(step - firstCommand)}};
    // Any step past the commands is the closing write; without closeAccess, lockedWriteStepCount
    // leaves it out.
    return {accessKeyRegister, {accessClosed}};
}

QString lockedWriteFailureText(const LockedWrite &plan, const LockedWriteResult &result,
                               const QString &what)
{
    // The first unconfirmed step, since stepsConfirmed counts from step 0.
    const int step = result.stepsConfirmed;
    const int firstCommand = lockedWriteFirstCommand(plan);
    QString stepText;
    if (step == 0) {
        stepText = QStringLiteral("opening the access");
    } else if (step < firstCommand) {
        const RegisterWrite &write = plan.writes.at(step - 1);
        stepText = QStringLiteral("writing registers %1..%2")
                       .arg(write.firstReg)
                       .arg(write.firstReg + write.data.size() - 1);
    } else if (step < firstCommand + plan.commands.size()) {
        stepText = QStringLiteral("the command %1").arg(plan.commands.at(step - firstCommand));
    } else {
        stepText = QStringLiteral("closing the access");
    }

    // With 2 writes and 1 command, firstCommand is 3. A failure at step 3 leaves the take-over
    // unknown, and one at step 4, the closing, means it was taken over.
    QString text = QStringLiteral("Writing %1 failed at %2: %3.\n").arg(what, stepText, result.error);
    // A command the sensor confirmed was carried out; one it did not confirm may or may not
    // have been (its answer may be what got lost).
    if (step >= firstCommand + plan.commands.size())
        text += QStringLiteral("The sensor took it over.");
    else if (step == firstCommand + plan.commands.size() - 1 && !plan.commands.isEmpty())
        text += QStringLiteral("It is not known whether the sensor took it over.");
    else
        text += QStringLiteral("The sensor did not take it over.");
    text += result.accessClosed
        ? QStringLiteral("\nThe sensor's access was closed again.")
        : QStringLiteral("\nThe sensor's access could not be closed: check the connection and try again.");
    return text;
}
