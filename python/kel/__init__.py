"""The `kel` command: the memory served to assistants over MCP, its developer
tokens, and the operator commands, all as a thin shell over kel_graph,
kel_journal and kel_fleet.

    kel token issue FOLDER --developer DEV --team TEAM
    kel serve FOLDER
    kel status FOLDER | check FOLDER | export FOLDER | backup FOLDER DEST | compact FOLDER
"""
