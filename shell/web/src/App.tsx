export function App() {
  return (
    <main>
      <h1>Velkora</h1>
      <p>This is the full interface.</p>
    </main>
  );
}
