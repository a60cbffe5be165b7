/*
 * Takes the sendmail entry when CalledAsSendmail accepts the call, else the normal run.
 */
#include "app/lifecycle.h"
#include "sendmail/sendmail.h"

int main(int argc, char** argv) {
  if (quillpost::sendmail::CalledAsSendmail(argc, argv)) {
    return quillpost::sendmail::RunSendmail(argc, argv);
  }
  return quillpost::RunProgram(argc, argv);
}
