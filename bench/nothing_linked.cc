// A program that links nothing at all (static, no libraries loaded at
// start): the floor a process's start-up is measured against.
int main() {
    return 0;
}
