<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="en_US" sourcelanguage="de_DE">
<context>
    <name>Configuration</name>
    <message>
        <source>INI: Keine Datei gefunden, gesucht: </source>
        <translation>INI: No file found, searched: </translation>
    </message>
</context>
<context>
    <name>DatabaseChannel</name>
    <message>
        <source>DB: Befehl hat keinen Datensatz geändert!</source>
        <translation>DB: The statement changed no record!</translation>
    </message>
</context>
<context>
    <name>DnsChannel</name>
    <message>
        <source>DNS: %1 zeigt auf %2.</source>
        <translation>DNS: %1 points to %2.</translation>
    </message>
    <message>
        <source>DNS: %1 zeigt auf %2 (nach %3 Versuchen).</source>
        <translation>DNS: %1 points to %2 (after %3 tries).</translation>
    </message>
    <message>
        <source>DNS: %1 nicht auf %2 gesetzt (%3); neuer Versuch in %4 s, bis der Server es bestätigt.</source>
        <translation>DNS: %1 not set to %2 (%3); trying again in %4 s until the server confirms it.</translation>
    </message>
    <message>
        <source>DNS: %1 nicht auf %2 gesetzt (%3).</source>
        <translation>DNS: %1 not set to %2 (%3).</translation>
    </message>
    <message>
        <source>DNS: %1 endgültig nicht gesetzt (%2); kein neuer Versuch, bis sich die Einstellungen ändern.</source>
        <translation>DNS: %1 failed for good (%2); no new try until the settings change.</translation>
    </message>
    <message>
        <source>DNS: Die Antwort &apos;%1&apos; ist keine Adresse; kein Name wird geändert.</source>
        <translation>DNS: The answer &apos;%1&apos; is no address; no name is changed.</translation>
    </message>
    <message>
        <source>DNS: Zustandsdatei: %1</source>
        <translation>DNS: State file: %1</translation>
    </message>
    <message>
        <source>wartet auf die erste Antwort</source>
        <translation>waiting for the first answer</translation>
    </message>
    <message>
        <source>die Antwort ist keine Adresse</source>
        <translation>the answer is no address</translation>
    </message>
    <message>
        <source>%1 fehlgeschlagen: %2</source>
        <translation>%1 failed: %2</translation>
    </message>
    <message>
        <source>%1 nicht bestätigt (%2)</source>
        <translation>%1 not confirmed (%2)</translation>
    </message>
    <message>
        <source>neuer Versuch um %1 (%2)</source>
        <translation>trying again at %1 (%2)</translation>
    </message>
    <message>
        <source>%1 wird auf %2 gesetzt</source>
        <translation>setting %1 to %2</translation>
    </message>
    <message>
        <source>%1 zeigt auf %2</source>
        <translation>%1 points to %2</translation>
    </message>
    <message>
        <source>DNS: %1 vom Nameserver bestätigt, %2 s nach der Änderung.</source>
        <translation>DNS: %1 confirmed by 1 name server %2 s after the update.</translation>
    </message>
    <message>
        <source>DNS: %1 von %2 Nameservern bestätigt, %3 s nach der Änderung.</source>
        <translation>DNS: %1 confirmed by %2 name servers %3 s after the update.</translation>
    </message>
    <message>
        <source>DNS: %1 nach %2 s noch nicht auf %3: %4; die Änderung wird erneut gesendet.</source>
        <translation>DNS: %1 not yet on %3 after %2 s: %4; the update is sent again.</translation>
    </message>
    <message>
        <source>DNS: %1 übernimmt die Änderung auf %2 nicht: %3.</source>
        <translation>DNS: %1 does not take the update to %2: %3.</translation>
    </message>
    <message>
        <source>DNS: %1 nicht von jedem Nameserver bestätigt: %2.</source>
        <translation>DNS: %1 not confirmed by every name server: %2.</translation>
    </message>
    <message>
        <source>DNS: %1 antwortete %2 statt %3; erneut gesetzt</source>
        <translation>DNS: %1 answered %2 instead of %3; updated again</translation>
    </message>
    <message>
        <source>DNS: Die Nameserver von %1 sind nicht zu finden (%2); der Eintrag wird nicht nachgeprüft.</source>
        <translation>DNS: the name servers of %1 cannot be found (%2); the record is not checked.</translation>
    </message>
    <message>
        <source>%1 antwortet %2</source>
        <translation>%1 answers %2</translation>
    </message>
    <message>
        <source>%1 antwortet nicht (%2)</source>
        <translation>%1 does not answer (%2)</translation>
    </message>
    <message>
        <source>%1 übernimmt die Änderung nicht (%2)</source>
        <translation>%1 does not take the update (%2)</translation>
    </message>
    <message>
        <source>; die Nameserver sind nicht zu finden</source>
        <translation>; its name servers cannot be found</translation>
    </message>
    <message>
        <source>; die Nameserver werden gefragt</source>
        <translation>; asking the name servers</translation>
    </message>
    <message>
        <source>, vom Nameserver bestätigt</source>
        <translation>, confirmed by 1 name server</translation>
    </message>
    <message>
        <source>, von %1 Nameservern bestätigt</source>
        <translation>, confirmed by %1 name servers</translation>
    </message>
    <message>
        <source>, vom Nameserver %1 s nach der Änderung bestätigt</source>
        <translation>, confirmed by 1 name server %1 s after the update</translation>
    </message>
    <message>
        <source>, von %1 Nameservern %2 s nach der Änderung bestätigt</source>
        <translation>, confirmed by %1 name servers %2 s after the update</translation>
    </message>
    <message>
        <source>; nur von %1 der %2 Nameserver bestätigt (%3)</source>
        <translation>; confirmed by only %1 of %2 name servers (%3)</translation>
    </message>
    <message>
        <source>; kein Nameserver antwortet (%1)</source>
        <translation>; no name server answers (%1)</translation>
    </message>
</context>
<context>
    <name>HealthChannel</name>
    <message>
        <source>Health: aktiv.</source>
        <translation>Health: active.</translation>
    </message>
    <message>
        <source>Health: Ping fehlgeschlagen (%1); weitere Fehlschläge werden nicht gemeldet.</source>
        <translation>Health: Ping failed (%1); further failures are not reported.</translation>
    </message>
    <message>
        <source>Health: Ping wieder erfolgreich.</source>
        <translation>Health: Ping successful again.</translation>
    </message>
</context>
<context>
    <name>MqttChannel</name>
    <message>
        <source>MQTT: Der Broker hat die Verbindung getrennt, bevor die Nachricht sicher zugestellt war (nutzt ein anderer Client die Kennung %1?)</source>
        <translation>MQTT: The broker closed the connection before the message was safely delivered (does another client use the identifier %1?)</translation>
    </message>
</context>
<context>
    <name>TelegramChannel</name>
    <message>
        <source>Telegram: aktiv.</source>
        <translation>Telegram: active.</translation>
    </message>
</context>
<context>
    <name>TfrmHilfe</name>
    <message>
        <source>Wanlog - Hilfe</source>
        <translation>Wanlog - Help</translation>
    </message>
    <message>
        <source>Zurück</source>
        <translation>Back</translation>
    </message>
    <message>
        <source>Vorwärts</source>
        <translation>Forward</translation>
    </message>
    <message>
        <source>Index</source>
        <translation>Contents</translation>
    </message>
    <message>
        <source>Suche</source>
        <translation>Search</translation>
    </message>
    <message>
        <source>Suchen</source>
        <translation>Search</translation>
    </message>
</context>
<context>
    <name>TfrmMain</name>
    <message>
        <source>Letzte Abfrage:</source>
        <translation>Last poll:</translation>
    </message>
    <message>
        <source>Nächste:</source>
        <translation>Next:</translation>
    </message>
    <message>
        <source>Abfragen</source>
        <translation>Poll now</translation>
    </message>
    <message>
        <source>Hilfe</source>
        <translation>Help</translation>
    </message>
    <message>
        <source>Letzte Antwort:</source>
        <translation>Last answer:</translation>
    </message>
    <message>
        <source>Kopiere eine Zeile</source>
        <translation>Copy one line</translation>
    </message>
    <message>
        <source>Kopiere alle Zeilen</source>
        <translation>Copy all lines</translation>
    </message>
    <message>
        <source>Abfrage läuft ...</source>
        <translation>Poll running ...</translation>
    </message>
    <message>
        <source>DNS:</source>
        <translation>DNS:</translation>
    </message>
</context>
<context>
    <name>wanlog::Monitor</name>
    <message>
        <source>E: Einstellungen nicht neu geladen, die bisherigen gelten weiter: </source>
        <translation>E: Settings not reloaded, the previous ones remain in effect: </translation>
    </message>
    <message>
        <source>Netz: Änderungen werden nicht gemeldet (%1); es fragt nur der Zeitgeber ab.</source>
        <translation>Netz: Changes are not reported (%1); only the timer polls.</translation>
    </message>
    <message>
        <source>E: Keine Internetverbindung.</source>
        <translation>E: No Internet connection.</translation>
    </message>
    <message>
        <source>Log: %1 Zeile(n) konnte(n) nicht in die Tagesdatei geschrieben werden und gehen verloren.</source>
        <translation>Log: %1 line(s) could not be written to the daily file and are lost.</translation>
    </message>
    <message>
        <source>Log: Mehr als %1 Zeilen warten auf die Tagesdatei; die ältesten werden verworfen.</source>
        <translation>Log: More than %1 lines are waiting for the daily file; the oldest are dropped.</translation>
    </message>
    <message>
        <source>Tagesdatei: %1 zurückgehaltene Zeile(n) nachgetragen.</source>
        <translation>Tagesdatei: %1 line(s) held back have been written to the daily file.</translation>
    </message>
</context>
</TS>
