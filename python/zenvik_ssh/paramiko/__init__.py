"""The paramiko engine: the SSH connection, its logins and its channels in this process."""
