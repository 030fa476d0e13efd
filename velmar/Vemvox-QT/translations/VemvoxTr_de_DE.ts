<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="de_DE">
<context>
    <name>QApplication</name>
    <message>
        <source>QT_LAYOUT_DIRECTION</source>
        <translation>LTR</translation>
    </message>
</context>
<context>
    <name>MainFormImpl</name>
    <message>
        <source>&amp;File</source>
        <translation>&amp;Datei</translation>
    </message>
    <message>
        <source>C&amp;ontacts</source>
        <translation>K&amp;ontakte</translation>
    </message>
    <message>
        <source>&amp;Connect</source>
        <translation>&amp;Verbinden</translation>
    </message>
    <message>
        <source>&amp;Tools</source>
        <translation>E&amp;xtras</translation>
    </message>
    <message>
        <source>&amp;Help</source>
        <translation>&amp;Hilfe</translation>
    </message>
    <message>
        <source>&amp;My Status</source>
        <translation>&amp;Mein Status</translation>
    </message>
    <message>
        <source>Sign &amp;In</source>
        <translation>&amp;Anmelden</translation>
    </message>
    <message>
        <source>Sign &amp;Out</source>
        <translation>Ab&amp;melden</translation>
    </message>
    <message>
        <source>View Message &amp;History</source>
        <translation>Nachrichten&amp;verlauf anzeigen</translation>
    </message>
    <message>
        <source>&amp;Close</source>
        <translation>&amp;Schließen</translation>
    </message>
    <message>
        <source>&amp;Add a Contact</source>
        <translation>Kontakt &amp;hinzufügen</translation>
    </message>
    <message>
        <source>Add a &amp;Phone Number</source>
        <translation>&amp;Telefonnummer hinzufügen</translation>
    </message>
    <message>
        <source>Add a &amp;Folder</source>
        <translation>&amp;Ordner hinzufügen</translation>
    </message>
    <message>
        <source>&amp;Import Contacts</source>
        <translation>Kontakte &amp;importieren</translation>
    </message>
    <message>
        <source>&amp;Export Contacts</source>
        <translation>Kontakte &amp;exportieren</translation>
    </message>
    <message>
        <source>&amp;Send Text Message</source>
        <translation>Te&amp;xtnachricht senden</translation>
    </message>
    <message>
        <source>&amp;Call</source>
        <translation>&amp;Anrufen</translation>
    </message>
    <message>
        <source>Send a &amp;File</source>
        <translation>&amp;Datei senden</translation>
    </message>
    <message>
        <source>Show my &amp;Desktop</source>
        <translation>Meinen &amp;Desktop zeigen</translation>
    </message>
    <message>
        <source>&amp;View contact's desktop</source>
        <translation>Desktop des Kontakts an&amp;sehen</translation>
    </message>
    <message>
        <source>Call Me &amp;Back</source>
        <translation>&amp;Rückruf erbitten</translation>
    </message>
    <message>
        <source>&amp;Notify-Me When Available</source>
        <translation>&amp;Benachrichtigen, wenn erreichbar</translation>
    </message>
    <message>
        <source>C&amp;hannels</source>
        <translation>&amp;Kanäle</translation>
    </message>
    <message>
        <source>Partner's Channel (English)</source>
        <translation>Partnerkanal (Englisch)</translation>
    </message>
    <message>
        <source>Partner's Channel (Chinese)</source>
        <translation>Partnerkanal (Chinesisch)</translation>
    </message>
    <message>
        <source>&amp;Tuning Wizard</source>
        <translation>&amp;Audio-Assistent</translation>
    </message>
    <message>
        <source>&amp;Sound Test</source>
        <translation>&amp;Tontest</translation>
    </message>
    <message>
        <source>&amp;Language</source>
        <translation>&amp;Sprache</translation>
    </message>
    <message>
        <source>&amp;Options</source>
        <translation>&amp;Optionen</translation>
    </message>
    <message>
        <source>&amp;Tip of the Day</source>
        <translation>&amp;Tipp des Tages</translation>
    </message>
    <message>
        <source>&amp;Forum</source>
        <translation>&amp;Forum</translation>
    </message>
    <message>
        <source>H&amp;omepage</source>
        <translation>&amp;Homepage</translation>
    </message>
    <message>
        <source>&amp;Check for Update</source>
        <translation>Nach &amp;Updates suchen</translation>
    </message>
    <message>
        <source>&amp;Report a Problem</source>
        <translation>&amp;Problem melden</translation>
    </message>
    <message>
        <source>&amp;Service Status</source>
        <translation>&amp;Dienststatus</translation>
    </message>
    <message>
        <source>&amp;About</source>
        <translation>Ü&amp;ber</translation>
    </message>
    <message>
        <source>Available</source>
        <translation>Erreichbar</translation>
    </message>
    <message>
        <source>Happy to Talk</source>
        <translation>Gesprächsbereit</translation>
    </message>
    <message>
        <source>Working</source>
        <translation>Beschäftigt</translation>
    </message>
    <message>
        <source>Away from Desk</source>
        <translation>Nicht am Platz</translation>
    </message>
    <message>
        <source>Do Not Disturb</source>
        <translation>Bitte nicht stören</translation>
    </message>
    <message>
        <source>Invisible to Others</source>
        <translation>Unsichtbar</translation>
    </message>
    <message>
        <source>Change display name</source>
        <translation>Anzeigenamen ändern</translation>
    </message>
    <message>
        <source>Move &amp;Offline Contacts Together</source>
        <translation>&amp;Offline-Kontakte zusammenfassen</translation>
    </message>
    <message>
        <source>Move &amp;Phone Numbers Together</source>
        <translation>&amp;Telefonnummern zusammenfassen</translation>
    </message>
    <message>
        <source>&amp;Change Status</source>
        <translation>Status ä&amp;ndern</translation>
    </message>
    <message>
        <source>&amp;Mute Microphone</source>
        <translation>Mikrofon &amp;stumm</translation>
    </message>
    <message>
        <source>&amp;Unmute Microphone</source>
        <translation>Mikrofon &amp;ein</translation>
    </message>
    <message>
        <source>&amp;Open %1</source>
        <translation>%1 ö&amp;ffnen</translation>
    </message>
    <message>
        <source>&amp;Quit</source>
        <translation>&amp;Beenden</translation>
    </message>
    <message>
        <source>Call</source>
        <translation>Anrufen</translation>
    </message>
    <message>
        <source>Hang Up</source>
        <translation>Auflegen</translation>
    </message>
    <message>
        <source>Hold</source>
        <translation>Halten</translation>
    </message>
    <message>
        <source>Resume</source>
        <translation>Fortsetzen</translation>
    </message>
    <message>
        <source>Send Instant Message</source>
        <translation>Sofortnachricht senden</translation>
    </message>
    <message>
        <source>Send File</source>
        <translation>Datei senden</translation>
    </message>
    <message>
        <source>Please Call Me Back</source>
        <translation>Bitte zurückrufen</translation>
    </message>
    <message>
        <source>Notify Me When Available</source>
        <translation>Benachrichtigen, wenn erreichbar</translation>
    </message>
    <message>
        <source>View Message History</source>
        <translation>Nachrichtenverlauf anzeigen</translation>
    </message>
    <message>
        <source>Move Contact to</source>
        <translation>Kontakt verschieben nach</translation>
    </message>
    <message>
        <source>Delete Contact</source>
        <translation>Kontakt löschen</translation>
    </message>
    <message>
        <source>&amp;Rename Folder</source>
        <translation>Ordner &amp;umbenennen</translation>
    </message>
    <message>
        <source>&amp;Delete Folder</source>
        <translation>Ordner &amp;löschen</translation>
    </message>
    <message>
        <source>&amp;New Folder</source>
        <translation>&amp;Neuer Ordner</translation>
    </message>
    <message>
        <source>&amp;New Phone Number</source>
        <translation>Neue &amp;Telefonnummer</translation>
    </message>
    <message>
        <source>Missed Call</source>
        <translation>Verpasster Anruf</translation>
    </message>
    <message>
        <source>Call-Me Received</source>
        <translation>Rückrufbitte erhalten</translation>
    </message>
    <message>
        <source>Notify Me</source>
        <translation>Benachrichtigen</translation>
    </message>
    <message>
        <source>Call-Me Sent</source>
        <translation>Rückrufbitte gesendet</translation>
    </message>
    <message>
        <source>Clear All</source>
        <translation>Alle löschen</translation>
    </message>
    <message>
        <source>&amp;Edit</source>
        <translation>&amp;Bearbeiten</translation>
    </message>
    <message>
        <source>&amp;Delete</source>
        <translation>&amp;Löschen</translation>
    </message>
    <message>
        <source>Contact List</source>
        <translation>Kontaktliste</translation>
    </message>
    <message>
        <source>View</source>
        <translation>Ansicht</translation>
    </message>
    <message>
        <source>Contact List - Folders</source>
        <translation>Kontaktliste - Ordner</translation>
    </message>
    <message>
        <source>Contact List - Status</source>
        <translation>Kontaktliste - Status</translation>
    </message>
    <message>
        <source>Contact List - Events</source>
        <translation>Kontaktliste - Ereignisse</translation>
    </message>
    <message>
        <source>%1 Group Directory</source>
        <translation>%1-Gruppenverzeichnis</translation>
    </message>
    <message>
        <source>Call Log</source>
        <translation>Anrufliste</translation>
    </message>
    <message>
        <source>Welcome to %1</source>
        <translation>Willkommen bei %1</translation>
    </message>
    <message>
        <source>Refresh</source>
        <translation>Neu laden</translation>
    </message>
    <message>
        <source>Contacts</source>
        <translation>Kontakte</translation>
    </message>
    <message>
        <source>Phone Book</source>
        <translation>Telefonbuch</translation>
    </message>
    <message>
        <source>Online</source>
        <translation>Online</translation>
    </message>
    <message>
        <source>In Call</source>
        <translation>Im Gespräch</translation>
    </message>
    <message>
        <source>Call Forwarding</source>
        <translation>Rufumleitung</translation>
    </message>
    <message>
        <source>Offline</source>
        <translation>Offline</translation>
    </message>
    <message>
        <source>Events</source>
        <translation>Ereignisse</translation>
    </message>
    <message>
        <source>No Event</source>
        <translation>Kein Ereignis</translation>
    </message>
    <message>
        <source>Add a contact</source>
        <translation>Einen Kontakt hinzufügen</translation>
    </message>
    <message>
        <source>Make a Call</source>
        <translation>Anrufen</translation>
    </message>
    <message>
        <source>Send a text message</source>
        <translation>Textnachricht senden</translation>
    </message>
    <message>
        <source>Get hold of your Contacts</source>
        <translation>Kontakte erreichen</translation>
    </message>
    <message>
        <source>Desktop sharing. Click for options.</source>
        <translation>Desktopfreigabe. Klicken für Optionen.</translation>
    </message>
    <message>
        <source>Send a File</source>
        <translation>Datei senden</translation>
    </message>
    <message>
        <source>Mute the mic (Ctrl+M)</source>
        <translation>Mikrofon stumm schalten (Strg+M)</translation>
    </message>
    <message>
        <source>Unmute the mic (Ctrl+M)</source>
        <translation>Mikrofon einschalten (Strg+M)</translation>
    </message>
    <message>
        <source>Click to switch between folder views and to see your Call Log</source>
        <translation>Klicken, um zwischen Ordneransichten und der Anrufliste zu wechseln</translation>
    </message>
    <message>
        <source>Change my display name and set my online status information</source>
        <translation>Anzeigenamen ändern und Online-Status festlegen</translation>
    </message>
    <message>
        <source>Sign In</source>
        <translation>Anmelden</translation>
    </message>
    <message>
        <source>Cancel</source>
        <translation>Abbrechen</translation>
    </message>
    <message>
        <source>Don't have an account? Sign up here</source>
        <translation>Noch kein Konto? Hier registrieren</translation>
    </message>
    <message>
        <source>Forgot password?</source>
        <translation>Passwort vergessen?</translation>
    </message>
    <message>
        <source>Service Status</source>
        <translation>Dienststatus</translation>
    </message>
    <message>
        <source>%1 Account:</source>
        <translation>%1-Konto:</translation>
    </message>
    <message>
        <source>Password:</source>
        <translation>Passwort:</translation>
    </message>
    <message>
        <source>Status:</source>
        <translation>Status:</translation>
    </message>
    <message>
        <source>Remember my account information</source>
        <translation>Meine Kontodaten speichern</translation>
    </message>
    <message>
        <source>Sign me in automatically</source>
        <translation>Automatisch anmelden</translation>
    </message>
    <message>
        <source>&amp;Call Me</source>
        <translation>&amp;Rückruf</translation>
    </message>
    <message>
        <source>&amp;Notify Me</source>
        <translation>&amp;Benachrichtigen</translation>
    </message>
    <message>
        <source>Delete this Contact?</source>
        <translation>Diesen Kontakt löschen?</translation>
    </message>
    <message>
        <source>Delete Folder</source>
        <translation>Ordner löschen</translation>
    </message>
    <message>
        <source>Do you want to delete %1?</source>
        <translation>Möchten Sie %1 löschen?</translation>
    </message>
    <message>
        <source>Please remove all Contacts from the folder before deleting</source>
        <translation>Bitte entfernen Sie vor dem Löschen alle Kontakte aus dem Ordner</translation>
    </message>
    <message>
        <source>Invite more people to be my %1 contacts</source>
        <translation>Mehr Leute als meine %1-Kontakte einladen</translation>
    </message>
    <message>
        <source>Delete %1 from your Contact List?</source>
        <translation>%1 aus Ihrer Kontaktliste löschen?</translation>
    </message>
</context>
<context>
    <name>QIMForm</name>
    <message>
        <source>To:</source>
        <translation>An:</translation>
    </message>
    <message>
        <source>Timestamp</source>
        <translation>Zeitstempel</translation>
    </message>
    <message>
        <source>&amp;View</source>
        <translation>&amp;Ansicht</translation>
    </message>
    <message>
        <source>History</source>
        <translation>Verlauf</translation>
    </message>
    <message>
        <source>Send a File</source>
        <translation>Datei senden</translation>
    </message>
    <message>
        <source>Change font</source>
        <translation>Schrift ändern</translation>
    </message>
    <message>
        <source>Select an emoticon</source>
        <translation>Emoticon wählen</translation>
    </message>
    <message>
        <source>Click here to send the message</source>
        <translation>Hier klicken, um die Nachricht zu senden</translation>
    </message>
    <message>
        <source>Hold</source>
        <translation>Halten</translation>
    </message>
    <message>
        <source>Resume</source>
        <translation>Fortsetzen</translation>
    </message>
</context>
<context>
    <name>MessageForm</name>
    <message>
        <source>Message</source>
        <translation>Nachricht</translation>
    </message>
    <message>
        <source>&amp;Yes</source>
        <translation>&amp;Ja</translation>
    </message>
    <message>
        <source>&amp;No</source>
        <translation>&amp;Nein</translation>
    </message>
    <message>
        <source>Alt+Y</source>
        <translation>Alt+J</translation>
    </message>
    <message>
        <source>Alt+N</source>
        <translation>Alt+N</translation>
    </message>
</context>
</TS>
